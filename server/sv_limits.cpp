// The server's limits for public play: token buckets, the table of sender
// addresses, the variables an operator sets, the log budget and the masking
// of secrets in connectionless text. See sv_limits.h for the rules.
//
// Index of this file
// - Token buckets
// - The address table
// - Variables and state
// - Requests, replies and the remote console
// - The log budget and the report
// - Masking secrets
#include "server/sv_limits.h"

#include <sys/random.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "server/server.h"

// ---------------------------------------------------------------------------
// Token buckets

bucket_limit Bucket_Limit(double rate, double burst) {
    bucket_limit limit{};
    // NaN fails every comparison: it means no limit, like 0.
    if (!(rate > 0)) {
        limit.unlimited = true;
        return limit;
    }
    // A billion a second is beyond any packet rate; the clamps keep the
    // numbers below in range.
    if (rate > 1e9) rate = 1e9;
    if (!(burst >= 1)) burst = 1;
    if (burst > 1e9) burst = 1e9;
    limit.per_ms = static_cast<int64_t>(rate * 1000.0);
    if (limit.per_ms < 1) limit.per_ms = 1;
    limit.burst = static_cast<int64_t>(burst * static_cast<double>(BUCKET_ONE));
    return limit;
}

static void refill(token_bucket* bucket, const bucket_limit& limit, uint32_t now) {
    if (!bucket->started) {
        bucket->started = 1;
        bucket->tokens = limit.burst;
        bucket->stamp = now;
        return;
    }
    // A clock that stands still or (never expected) runs back adds nothing.
    int32_t elapsed = static_cast<int32_t>(now - bucket->stamp);
    if (elapsed <= 0) return;
    bucket->stamp = now;
    // Full after (burst - tokens) / per_ms milliseconds; the product is
    // formed only below that, so it stays below the burst.
    int64_t missing = limit.burst - bucket->tokens;
    if (missing <= 0 || elapsed >= missing / limit.per_ms + 1)
        bucket->tokens = limit.burst;
    else
        bucket->tokens += static_cast<int64_t>(elapsed) * limit.per_ms;
    if (bucket->tokens > limit.burst) bucket->tokens = limit.burst;
}

bool Bucket_Has(token_bucket* bucket, const bucket_limit& limit, uint32_t now) {
    if (limit.unlimited) return true;
    refill(bucket, limit, now);
    // A burst lowered since the last refill takes effect at once.
    if (bucket->tokens > limit.burst) bucket->tokens = limit.burst;
    return bucket->tokens >= BUCKET_ONE;
}

bool Bucket_Take(token_bucket* bucket, const bucket_limit& limit, uint32_t now) {
    if (!Bucket_Has(bucket, limit, now)) return false;
    if (!limit.unlimited) bucket->tokens -= BUCKET_ONE;
    return true;
}

// ---------------------------------------------------------------------------
// The address table

void Limits_Reset(address_table* table, uint32_t key) {
    memset(table->entries, 0, sizeof table->entries);
    table->key = key;
}

static int set_of(const address_table* table, uint32_t word) {
    uint32_t h = (word ^ table->key) * 0x9e3779b1u;
    h ^= h >> 15;
    h *= 0x85ebca77u;
    h ^= h >> 13;
    return static_cast<int>(h & (LIMIT_SETS - 1));
}

address_entry* Limits_Find(address_table* table, const uint8_t ip[4], uint32_t now) {
    uint32_t word = static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
                    static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    address_entry* set = &table->entries[set_of(table, word) * LIMIT_WAYS];
    for (int i = 0; i < LIMIT_WAYS; i++) {
        if (set[i].used && set[i].ip == word) {
            set[i].last_seen = now;
            return &set[i];
        }
    }
    // The replacement: an empty entry, else the least recently used of the
    // entries that owe no rcon wait, else the least recently used of all.
    // (A flood of new addresses thus cannot wipe a guesser's count.)
    address_entry* victim = nullptr;
    address_entry* oldest = nullptr;
    for (int i = 0; i < LIMIT_WAYS && !victim; i++) {
        address_entry* e = &set[i];
        if (!e->used) {
            victim = e;
            break;
        }
        if (!oldest || now - e->last_seen > now - oldest->last_seen) oldest = e;
    }
    if (!victim) {
        for (int i = 0; i < LIMIT_WAYS; i++) {
            address_entry* e = &set[i];
            if (e->rcon_failures) continue;
            if (!victim || now - e->last_seen > now - victim->last_seen) victim = e;
        }
    }
    if (!victim) victim = oldest;
    memset(victim, 0, sizeof *victim);
    victim->used = 1;
    victim->ip = word;
    victim->last_seen = now;
    return victim;
}

// ---------------------------------------------------------------------------
// Variables and state

namespace {

constexpr int REPORT_MSEC = 10000;
// The log budget: lines about connectionless packets, at once and a second.
constexpr double LOG_BURST_LINES = 10;
constexpr double LOG_LINES_PER_SECOND = 1;
constexpr double MAX_WAIT_SECONDS = 86400;  // keeps clock differences in range
constexpr const char* MASK = "********";

// The variables of the limits, registered once by the server's start-up;
// the defaults are the README's.
enum limit_setting_index { QUERY_RATE, QUERY_BURST, QUERY_TOTAL, RCON_DELAY, RCON_MAXDELAY, RCON_TOTAL, CHALLENGE_TIME };
struct limit_setting {
    const char* name;
    const char* default_value;
    cvar_record* var;
};
limit_setting settings[] = {
    {"sv_query_rate", "8", nullptr},    {"sv_query_burst", "16", nullptr},   {"sv_query_total", "500", nullptr},
    {"sv_rcon_delay", "1", nullptr},    {"sv_rcon_maxdelay", "60", nullptr}, {"sv_rcon_total", "5", nullptr},
    {"sv_challenge_time", "5", nullptr},
};

struct limit_counts {
    uint64_t held_by_sender;
    uint64_t held_by_total;
    uint64_t rcon_ignored;
    uint64_t rcon_wrong;
    uint64_t lines_hidden;
};

address_table addresses;
token_bucket total_replies;
token_bucket total_rcon_failures;
token_bucket log_lines;
limit_counts counts;
uint32_t last_report;
bool report_started;

// A setting's value, or its default when the server was not started (a
// tool or test that feeds packets without the start-up).
double setting(limit_setting_index which) {
    const limit_setting& s = settings[which];
    return s.var ? s.var->value : atof(s.default_value);
}

bucket_limit query_limit() { return Bucket_Limit(setting(QUERY_RATE), setting(QUERY_BURST)); }
// The totals: one second's worth may go at once.
bucket_limit total_limit() { return Bucket_Limit(setting(QUERY_TOTAL), setting(QUERY_TOTAL)); }
bucket_limit rcon_total_limit() { return Bucket_Limit(setting(RCON_TOTAL), setting(RCON_TOTAL)); }

double clamp_seconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return seconds > MAX_WAIT_SECONDS ? MAX_WAIT_SECONDS : seconds;
}

// The server's own host: the in-process loopback and 127.0.0.1.
bool own_host(const netadr& a) {
    return a.type == NA_LOOPBACK ||
           (a.type == NA_IP && a.ip[0] == 127 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 1);
}

uint32_t new_key() {
    uint32_t key = 0;
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = Com_Random() * 2654435761u;
    return key;
}

}  // namespace

void SV_ForgetPublicLimits() {
    for (limit_setting& s : settings) s.var = nullptr;
}

void SV_InitPublicLimits() {
    for (limit_setting& s : settings) s.var = Cvar_Get(s.name, s.default_value, 0);

    Limits_Reset(&addresses, new_key());
    total_replies = {};
    total_rcon_failures = {};
    log_lines = {};
    counts = {};
    report_started = false;
}

uint32_t SV_ChallengeLifetimeMs() {
    return static_cast<uint32_t>(clamp_seconds(setting(CHALLENGE_TIME)) * 1000.0);
}

// ---------------------------------------------------------------------------
// Requests, replies and the remote console

bool SV_ConnectAllowed(const netadr& from, uint32_t now) {
    if (own_host(from)) return true;
    address_entry* entry = Limits_Find(&addresses, from.ip, now);
    if (Bucket_Take(&entry->requests, query_limit(), now)) return true;
    counts.held_by_sender++;
    return false;
}

bool SV_ReplyAllowed(const netadr& from, uint32_t now) {
    if (own_host(from)) return true;
    if (Bucket_Take(&total_replies, total_limit(), now)) return true;
    counts.held_by_total++;
    return false;
}

bool SV_QueryAllowed(const netadr& from, uint32_t now) {
    return SV_ConnectAllowed(from, now) && SV_ReplyAllowed(from, now);
}

static bool waiting(const address_entry* entry, uint32_t now) {
    return entry->rcon_failures && static_cast<int32_t>(now - entry->rcon_open_at) < 0;
}

bool SV_RconAllowed(const netadr& from, uint32_t now) {
    if (own_host(from)) return true;
    address_entry* entry = Limits_Find(&addresses, from.ip, now);
    // While waiting even the right password is not looked at: an answer
    // would tell a guesser which guess was right.
    if (waiting(entry, now) || !Bucket_Has(&total_rcon_failures, rcon_total_limit(), now)) {
        counts.rcon_ignored++;
        return false;
    }
    return true;
}

void SV_RconFailed(const netadr& from, uint32_t now, uint32_t* wait_ms) {
    *wait_ms = 0;
    if (own_host(from)) return;
    counts.rcon_wrong++;
    Bucket_Take(&total_rcon_failures, rcon_total_limit(), now);
    address_entry* entry = Limits_Find(&addresses, from.ip, now);
    double base = clamp_seconds(setting(RCON_DELAY));
    double most = clamp_seconds(setting(RCON_MAXDELAY));
    if (most < base) most = base;
    // A sender that stayed right (or quiet) for the longest wait after its
    // last one starts again from the first wait.
    if (entry->rcon_failures && static_cast<int64_t>(static_cast<int32_t>(now - entry->rcon_open_at)) >=
                                    static_cast<int64_t>(most * 1000.0))
        entry->rcon_failures = 0;
    if (entry->rcon_failures < 1000) entry->rcon_failures++;
    double wait = base;
    for (int i = 1; i < entry->rcon_failures && wait < most; i++) wait *= 2;
    if (wait > most) wait = most;
    *wait_ms = static_cast<uint32_t>(wait * 1000.0);
    entry->rcon_open_at = now + *wait_ms;
    // No wait at all (sv_rcon_delay 0): the sender is never held.
    if (*wait_ms == 0) entry->rcon_failures = 0;
}

void SV_RconSucceeded(const netadr& from, uint32_t now) {
    if (own_host(from)) return;
    address_entry* entry = Limits_Find(&addresses, from.ip, now);
    entry->rcon_failures = 0;
}

// ---------------------------------------------------------------------------
// The log budget and the report

bool SV_LogAllowed(uint32_t now) {
    if (Bucket_Take(&log_lines, Bucket_Limit(LOG_LINES_PER_SECOND, LOG_BURST_LINES), now)) return true;
    counts.lines_hidden++;
    return false;
}

void SV_ReportPublicLimits(uint32_t now) {
    if (!report_started) {
        report_started = true;
        last_report = now;
        return;
    }
    if (static_cast<int32_t>(now - last_report) < REPORT_MSEC) return;
    last_report = now;
    const limit_counts c = counts;
    counts = {};
    if (!c.held_by_sender && !c.held_by_total && !c.rcon_ignored && !c.rcon_wrong && !c.lines_hidden) return;
    Com_Print("Connectionless limits, last %i s: %llu requests over one sender's share, %llu replies over the total,"
              " %llu wrong rcon passwords, %llu rcon requests ignored, %llu lines not shown\n",
              REPORT_MSEC / 1000, static_cast<unsigned long long>(c.held_by_sender),
              static_cast<unsigned long long>(c.held_by_total), static_cast<unsigned long long>(c.rcon_wrong),
              static_cast<unsigned long long>(c.rcon_ignored), static_cast<unsigned long long>(c.lines_hidden));
}

// ---------------------------------------------------------------------------
// Masking secrets

namespace {

constexpr int MAX_SECRETS = 16;
constexpr size_t WORK_BYTES = 4 * MAX_MSG_STRING;

// Appends within the room of `out` (size bytes with the terminator);
// `cut` tells that something did not fit.
struct text_out {
    char* out;
    size_t size;
    size_t length = 0;
    bool cut = false;
    text_out(char* buffer, size_t room) : out(buffer), size(room) { out[0] = 0; }
    void put(char c) {
        if (length + 1 < size)
            out[length++] = c;
        else
            cut = true;
        out[length] = 0;
    }
    void put(const char* text, size_t n) {
        for (size_t i = 0; i < n; i++) put(text[i]);
    }
};

// The values of the private variables (rcon_password, password, ...).
int private_values(const char* values[MAX_SECRETS]) {
    int count = 0;
    for (const cvar_record* v = Cvar_First(); v && count < MAX_SECRETS; v = v->next)
        if ((v->flags & CV_PRIVATE) && v->string && v->string[0]) values[count++] = v->string;
    return count;
}

// A text that was cut may end in the first part of a secret: that part goes
// (and with it, now and then, an innocent end that looks like one).
void trim_partial_secret(char* text, const char* const values[], int count) {
    size_t n = strlen(text);
    for (int i = 0; i < count; i++) {
        size_t secret_length = strlen(values[i]);
        for (size_t k = secret_length - 1 < n ? secret_length - 1 : n; k > 0; k--) {
            if (!memcmp(text + n - k, values[i], k)) {
                n -= k;
                text[n] = 0;
                break;
            }
        }
    }
}

// Copies `text` into `o` with every private value replaced by the mask.
void put_masking_values(text_out& o, const char* text, const char* const values[], int count) {
    for (const char* p = text; *p;) {
        bool matched = false;
        for (int i = 0; i < count && !matched; i++) {
            size_t n = strlen(values[i]);
            if (*p == values[i][0] && !strncmp(p, values[i], n)) {
                o.put(MASK, strlen(MASK));
                p += n;
                matched = true;
            }
        }
        if (!matched) o.put(*p++);
    }
    if (o.cut) trim_partial_secret(o.out, values, count);
}

bool names_password(const char* word, size_t n) {
    static constexpr char needle[] = "password";
    constexpr size_t needle_length = sizeof needle - 1;
    for (size_t at = 0; at + needle_length <= n; at++) {
        size_t k = 0;
        while (k < needle_length && tolower(static_cast<unsigned char>(word[at + k])) == needle[k]) k++;
        if (k == needle_length) return true;
    }
    return false;
}

// Words are split at blanks, quotes, backslashes (info strings), '=', ':'
// and ';'; bytes the tokenizer counts as blanks count here too.
bool separates(char c) {
    return static_cast<signed char>(c) <= 32 || c == '"' || c == '\\' || c == '=' || c == ':' || c == ';';
}

}  // namespace

void SV_MaskPrivateValues(char* text, size_t size) {
    if (!size) return;
    const char* values[MAX_SECRETS];
    int count = private_values(values);
    if (!count) return;
    char work[WORK_BYTES];
    Com_StrCopy(work, text, sizeof work);
    text_out o(text, size);
    put_masking_values(o, work, values, count);
}

void SV_MaskSecrets(const char* text, char* out, size_t size) {
    if (!size) return;
    text_out o(out, size);

    // An rcon line that reached a print (one the tokenizer refused, or one
    // with its command word run into the password) keeps its command word
    // only: whatever follows may be the password or a secret it sets.
    const char* start = text;
    while (*start && (static_cast<signed char>(*start) <= 32 || *start == '"')) start++;
    if (!Com_StrNCaseCmp(start, "rcon", 4)) {
        const char* rest = start + 4;
        size_t hidden = strlen(rest);
        while (*rest && static_cast<signed char>(*rest) <= 32) rest++;
        char note[96];
        if (*rest)
            Com_FormatBuf(note, sizeof note, "rcon %s (%zu characters not shown)", MASK, hidden);
        else
            Com_StrCopy(note, "rcon", sizeof note);
        o.put(note, strlen(note));
        return;
    }

    // The words first (values after names of passwords), then the values
    // of the private variables wherever they stand.
    const char* values[MAX_SECRETS];
    int count = private_values(values);
    char work[WORK_BYTES];
    text_out words(work, sizeof work);
    bool mask_next = false;
    for (const char* p = text; *p;) {
        if (separates(*p)) {
            words.put(static_cast<unsigned char>(*p) < 32 ? '.' : *p);
            p++;
            continue;
        }
        size_t n = 0;
        while (p[n] && !separates(p[n])) n++;
        if (mask_next) {
            words.put(MASK, strlen(MASK));
            mask_next = false;
        } else {
            words.put(p, n);
            mask_next = names_password(p, n);
        }
        p += n;
    }
    // The text may have been cut on its way here (a line is read into a
    // fixed buffer): an end that begins a secret goes.
    trim_partial_secret(work, values, count);
    put_masking_values(o, work, values, count);
}
