// Limits for a server open to the internet: what a sender may get from the
// server without a connection, so that nobody can use the server to send
// traffic at a forged address, guess the remote-console password quickly or
// fill the log.
//
// - Token buckets: a bucket holds up to `burst` tokens and gains `rate` a
//   second; a request that finds a token takes it, one that finds none is
//   dropped without a reply.
// - The address table: one entry per sender address (the port is left out,
//   so every port of one host shares its entry; a flood cannot spread over
//   ports to get more), in a fixed table of sets of a few entries; a new
//   address takes the least recently used entry of its set. Nothing is
//   allocated per packet.
// - The public limits (server side): connectionless requests (ping, status,
//   info, getchallenge, connect) take a token of the sender's bucket and
//   their replies one of a bucket for all senders together; a wrong rcon
//   password makes the sender wait before its next rcon is looked at, the
//   wait doubling with each further wrong one; lines printed because of
//   connectionless packets go through a log budget, the rest is counted and
//   reported in one line every ten seconds. The server's own host
//   (127.0.0.1 and the in-process loopback) is never limited.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/netadr.h"

// ---------------------------------------------------------------------------
// Token buckets

// Tokens are counted in millionths so that rates below one a second work.
constexpr int64_t BUCKET_ONE = 1000000;

struct token_bucket {
    int64_t tokens;  // in millionths of a token
    uint32_t stamp;  // clock of the last refill (milliseconds)
    int32_t started;  // 0: the bucket was never used (it starts full)
};

// A rate and a burst in the bucket's own units, computed once from the
// variables' values.
struct bucket_limit {
    int64_t per_ms;  // millionths gained per millisecond (= tokens a second x 1000)
    int64_t burst;   // millionths at most
    bool unlimited;  // a rate of 0 or less: every request passes
};

// The limit for `rate` tokens a second and at most `burst` at once (a burst
// below one token still lets one request through).
bucket_limit Bucket_Limit(double rate, double burst);
// Takes one token at time `now` (milliseconds); false when there is none.
bool Bucket_Take(token_bucket* bucket, const bucket_limit& limit, uint32_t now);
// Whether a token is there at time `now`, without taking it.
bool Bucket_Has(token_bucket* bucket, const bucket_limit& limit, uint32_t now);

// ---------------------------------------------------------------------------
// The address table

constexpr int LIMIT_SETS = 512;  // a power of two
constexpr int LIMIT_WAYS = 8;
constexpr int LIMIT_ENTRIES = LIMIT_SETS * LIMIT_WAYS;

struct address_entry {
    uint32_t ip;  // the four bytes as one word (the port is not kept)
    int32_t used;
    uint32_t last_seen;  // clock of the last request, for the replacement
    token_bucket requests;
    // The remote console: the wrong passwords counted and when the sender
    // may try again.
    int32_t rcon_failures;
    uint32_t rcon_open_at;
};

struct address_table {
    uint32_t key;  // mixed into the hash, so senders cannot pick their set
    address_entry entries[LIMIT_ENTRIES];
};

// Empties the table and sets the hash key.
void Limits_Reset(address_table* table, uint32_t key);
// The entry of an IPv4 address (the port plays no part), stamped with `now`:
// the one it had, or a fresh one (all its buckets full) in place of the
// least recently used entry of its set. Entries that make their sender wait
// for the remote console are replaced only when the whole set does.
address_entry* Limits_Find(address_table* table, const uint8_t ip[4], uint32_t now);

// ---------------------------------------------------------------------------
// The server's public limits (sv_limits.cpp)

// Registers the variables of the limits and empties the tables; called once
// by the server's start-up.
void SV_InitPublicLimits();
// Forgets the limits' variables (the defaults apply until the next start-up),
// for a variable store about to be emptied (tests between cases).
void SV_ForgetPublicLimits();

// How long a challenge stays good, in milliseconds (sv_challenge_time);
// 0: challenges never expire.
uint32_t SV_ChallengeLifetimeMs();

// Whether a connectionless request from `from` that is answered (ping,
// status, info, getchallenge) may be: it takes a token of the sender and one
// of the total. The server's own host always may.
bool SV_QueryAllowed(const netadr& from, uint32_t now);
// Whether a connect from `from` is looked at: it takes a token of the
// sender (the reply, if any, is checked with SV_ReplyAllowed).
bool SV_ConnectAllowed(const netadr& from, uint32_t now);
// Whether a reply to `from` fits the total for all senders (takes a token).
bool SV_ReplyAllowed(const netadr& from, uint32_t now);

// Whether an rcon from `from` is looked at now: not while the sender waits
// after a wrong password, nor while too many wrong ones came from all
// senders together.
bool SV_RconAllowed(const netadr& from, uint32_t now);
// A wrong password from `from`: its count grows and its wait doubles. The
// wait is written to `wait_ms` (0 for the server's own host).
void SV_RconFailed(const netadr& from, uint32_t now, uint32_t* wait_ms);
// The right password: the sender's count starts again.
void SV_RconSucceeded(const netadr& from, uint32_t now);

// Whether one more line about a connectionless packet may be printed (the
// log budget); a line held back is counted for the next report.
bool SV_LogAllowed(uint32_t now);
// Prints the report of what the limits held back, at most once every ten
// seconds and only when something was.
void SV_ReportPublicLimits(uint32_t now);

// Copies connectionless text for printing without any secret: control bytes
// become '.', an rcon line keeps only its command word (the password and
// the rest are replaced), the value after any info key or word naming a
// password is masked, and so is every occurrence of a private variable's
// value. `out` holds at most size - 1 characters.
void SV_MaskSecrets(const char* text, char* out, size_t size);
// Replaces, in place, every occurrence of a private variable's value
// (rcon_password, password) in `text` (`size` bytes of room).
void SV_MaskPrivateValues(char* text, size_t size);
