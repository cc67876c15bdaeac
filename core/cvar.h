// Console variables: the store, the setting rules (protections, latching,
// cheats), the commands over them, the archive writer and the info strings.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- flags ----
// Written to the configuration file by Cvar_WriteArchived.
constexpr unsigned CV_ARCHIVE = 0x0001;
// Part of Cvar_Userinfo (what the client sends the server); every change
// raises userinfo_modified.
constexpr unsigned CV_USERINFO = 0x0002;
// Part of Cvar_Serverinfo (what the server reports about itself).
constexpr unsigned CV_SERVERINFO = 0x0004;
// Write protected: only a forced set changes it.
constexpr unsigned CV_NOSET = 0x0008;
// While a server runs, a change waits as the latched value ("for next game")
// until Cvar_ApplyLatched(CV_LATCH_GAME) or the next Cvar_Get takes it.
constexpr unsigned CV_LATCH_GAME = 0x0010;
// A change waits as the latched value until its subsystem (the kind below)
// restarts and registers the variable again.
constexpr unsigned CV_LATCH_RESTART = 0x0020;
// Refused while cvar_cheats_allowed is false; Cvar_ResetCheats resets them.
constexpr unsigned CV_CHEAT = 0x0080;
// Created by the `set` command before code registered it; the first
// registration from code adopts it (kind, default) and clears the flag.
constexpr unsigned CV_USER_CREATED = 0x0100;
// Only a forced set changes it; a registration that passes CV_READONLY with
// a default forces the value to that default.
constexpr unsigned CV_READONLY = 0x0200;
// Private values: never expanded or set by remote text, never printed in
// full.
constexpr unsigned CV_PRIVATE = 0x0400;
// Values that name a library or a path: remote text may not set them.
constexpr unsigned CV_LOCAL_ONLY = 0x0800;
// Kept by the store itself: the current value was set by remote text. A line
// that expands such a value queues only remote text, and a variable created
// this way that code later registers local-only starts from its default.
constexpr unsigned CV_REMOTE_SET = 0x8000;
// The kind of a restart-latched variable: which restart applies its latched
// value, and what the "will be changed upon ..." message names. WEAK leaves
// a kind the variable already has (the game module registers with it).
constexpr unsigned CV_KIND_MASK = 0x7000;
constexpr unsigned CV_KIND_ANY = 0x0000;
constexpr unsigned CV_KIND_WEAK = 0x1000;
constexpr unsigned CV_KIND_VIDEO = 0x2000;
constexpr unsigned CV_KIND_SOUND = 0x3000;
constexpr unsigned CV_KIND_INPUT = 0x4000;
constexpr unsigned CV_KIND_NETWORK = 0x5000;
constexpr unsigned CV_KIND_FILESYSTEM = 0x6000;

struct cvar_record;
// Called after a set that was not forced changed the value; old_string is
// the previous value (released once the call returns).
using cvar_changed = void (*)(cvar_record* var, const char* old_string);

// The first seven fields are also the game module's view of a variable.
// Owned by the store: callers read the strings and never write or free them.
struct cvar_record {
    char* name;
    char* string;          // the current value
    char* latched_string;  // pending value, or null
    int32_t flags;
    int32_t modified;  // set on every change; consumers clear it
    float value;       // strtof of the value
    cvar_record* next;  // the next older variable
    // engine-only fields
    cvar_changed changed;  // null: no call
    int32_t integer;  // the value rounded half away from zero; clamped to the int range, 0 for NaN
    char* default_string;
    cvar_record* hash_next;  // the store's lookup chain
};

// ---- registration and lookup ----
// Registers a variable, or returns the existing one (names compare without
// regard to ASCII case). A new variable starts at default_value with
// `flags` plus the group kind; one that `set` creates while the running
// line queues remote text is marked CV_REMOTE_SET. A null default_value only
// looks the name up (null when missing). On an existing variable the flags
// are added, never removed (a differing kind replaces the old one, WEAK
// keeps it); a registration from code adopts a user-created variable (its
// default replaced, and a value set by remote text dropped when the
// registration says CV_LOCAL_ONLY or CV_PRIVATE); CV_READONLY with a default forces the
// value to it; a latched value is taken. No `changed` call. Null with a
// message when `flags` name an info string and the name (or a new
// variable's default) is not valid info text; a null name is fatal.
cvar_record* Cvar_Get(const char* name, const char* default_value, unsigned flags);
// The variable of that name (ASCII case ignored), or null (also for null).
cvar_record* Cvar_Find(const char* name);
// The first variable of the store (null when empty); the others follow
// through `next`, newest first.
cvar_record* Cvar_First();
// A variable's float, rounded integer and text; 0, 0 and "" when missing.
float Cvar_Value(const char* name);
int Cvar_IntValue(const char* name);
const char* Cvar_String(const char* name);

// ---- setting ----
// Every setter of an existing variable ends in Cvar_Assign. An unforced
// assignment goes through these rules in order, each printing the message
// named (if any) when it stops the assignment:
//   1. remote text (Cmd_CurrentOrigin) may not change CV_LOCAL_ONLY or
//      CV_PRIVATE ("can only be changed locally");
//   2. the current value again: nothing changes, a latched value is dropped;
//   3. an info variable refuses a value with '"', ';' or '\\' (forced too);
//   4. CV_READONLY ("is read only") and CV_NOSET ("is write protected")
//      refuse;
//   5. latching: a latched value equal to the new one leaves everything as
//      it is. CV_LATCH_GAME stores the value as latched while a server runs
//      ("will be changed for next game") and otherwise goes on to rule 6.
//      CV_LATCH_RESTART always stops here: silently latched when its kind
//      shares a bit with the restart mask; `game` while no client is
//      connected is set at once (no `changed` call) and the filesystem
//      restarted through cvar_client; anything else is latched ("will be
//      changed upon ...");
//   6. CV_CHEAT while cheats are not allowed ("is cheat protected");
//   7. the value is set: latched value dropped, `modified` raised, `changed`
//      called, userinfo_modified raised for user-info variables, and
//      CV_REMOTE_SET set when the running line queues remote text
//      (Cmd_QueueOrigin), cleared otherwise.
// A forced assignment skips rules 1 and 4 to 6, does not call `changed` and
// clears CV_REMOTE_SET. A null value means the default. Returns var (null
// for a null var), whether or not the value changed.
cvar_record* Cvar_Assign(cvar_record* var, const char* value, bool force);
// By name, unforced: a missing variable is created with flags 0 (not
// user-created); null when it is missing and value is null.
cvar_record* Cvar_Set(const char* name, const char* value);
// The same, forced.
cvar_record* Cvar_ForceSet(const char* name, const char* value);
// Cvar_ForceSet with the number as text: "%i" when integral and within the
// int range, "%g" otherwise.
cvar_record* Cvar_SetFloat(const char* name, float number);
// Sets a value and the user-info and server-info bits. A missing variable is
// created with all of `flags` (plus CV_USER_CREATED inside `set`). An
// existing one is assigned forced from code, unforced inside `set`; then its
// CV_USERINFO and CV_SERVERINFO bits become those of `flags` (the other
// flags are ignored), even when the value was refused. Remote text running
// `set` may not change the bits of a private, local-only, write-protected or
// read-only variable.
cvar_record* Cvar_FullSet(const char* name, const char* value, unsigned flags);
// Forces the default back; nothing for a missing variable.
void Cvar_ResetToDefault(const char* name);
// While cheats are not allowed, forces every CV_CHEAT variable back to its
// default; does nothing while they are.
void Cvar_ResetCheats();
// Every variable with any flag of `mask` and a latched value takes it (no
// `changed` call; userinfo_modified raised for user-info variables).
void Cvar_ApplyLatched(unsigned mask);

// ---- commands, configuration and info strings ----
// The variable named by the tokenized line's first word: with no argument
// prints its value, default (not for user-created or read-only variables)
// and latched value; with one sets it unforced. False when no variable has
// that name.
bool Cvar_Command();
// One line `set name "value"` per CV_ARCHIVE variable, newest first; a
// restart-latched variable writes its latched value. A variable whose line
// would not read back as written, or whose value remote text set, is left
// out with a message.
void Cvar_WriteArchived(FILE* file);
// The info strings of every CV_USERINFO / CV_SERVERINFO variable (values as
// they are, private ones too). Both share one static buffer that the next
// call of either overwrites; a pair that does not fit is left out with a
// message.
const char* Cvar_Userinfo();
const char* Cvar_Serverinfo();
// Reports every variable whose name starts with `partial` (ASCII case
// ignored) with its display value; nothing for an empty partial.
void Cvar_Complete(const char* partial, void (*report)(const char* name, const char* value));
// The kind added to every variable created or adopted from now on (0: none).
void Cvar_SetGroupKind(unsigned kind);
// Restart-latched variables whose kind shares a bit with `mask` are latched
// silently: no message and no filesystem restart (0: none are).
void Cvar_SetRestartMask(unsigned mask);
// Whether text may stand in an info string: not null, and no byte whose low
// seven bits are '"', ';' or '\\'.
bool Cvar_ValidInfoText(const char* text);
// Registers the commands set, toggle, inc, dec, cvarlist, random and reset.
void Cvar_Init();
// Removes every variable and returns the store's switches and hooks to their
// start values: the store as the process starts. Com_Shutdown runs it (tests
// between cases). Pointers to variables held elsewhere are left dangling:
// each subsystem forgets its own first (FS_Shutdown, CM_Shutdown, the
// *_ForgetVariables functions).
void Cvar_Shutdown();
// Whether cheat-protected variables may change, in a program without a
// client (with one, cvar_client.cheats_allowed decides).
extern bool cvar_cheats_allowed;
// Raised whenever a user-info variable gets a new value; the client clears it
// after sending its user-info.
extern bool userinfo_modified;

// What the store asks of the client; filled at start-up, null entries mean
// "no client" (never connected, no filesystem restart).
struct cvar_client_hooks {
    bool (*connected)();           // connected to a server (the `game` rule)
    void (*restart_filesystem)();  // restart the filesystem and re-run autoexec.cfg
    bool (*cheats_allowed)();      // whether cheat-protected variables may change now
};
extern cvar_client_hooks cvar_client;

// How a value is shown to people: "" for null, "********" for a non-empty
// value of a private variable, the value itself otherwise.
const char* Cvar_DisplayValue(const cvar_record* var, const char* value);
