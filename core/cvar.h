// Console variables: the store, the setting rules (protections, latching,
// cheats), the commands over them, the archive writer and the info strings.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr unsigned CV_ARCHIVE = 0x0001;
constexpr unsigned CV_USERINFO = 0x0002;
constexpr unsigned CV_SERVERINFO = 0x0004;
constexpr unsigned CV_NOSET = 0x0008;
constexpr unsigned CV_LATCH_GAME = 0x0010;
constexpr unsigned CV_LATCH_RESTART = 0x0020;
constexpr unsigned CV_CHEAT = 0x0080;
constexpr unsigned CV_USER_CREATED = 0x0100;
constexpr unsigned CV_READONLY = 0x0200;
// Private values: never expanded by remote text, never printed in full.
constexpr unsigned CV_PRIVATE = 0x0400;
// Values that name a library or a path: remote text may not set them.
constexpr unsigned CV_LOCAL_ONLY = 0x0800;
// Kept by the store itself: the current value was set by remote text. A line
// that expands such a value queues only remote text, and a variable created
// this way that code later registers local-only starts from its default.
constexpr unsigned CV_REMOTE_SET = 0x8000;
constexpr unsigned CV_KIND_MASK = 0x7000;
constexpr unsigned CV_KIND_ANY = 0x0000;
constexpr unsigned CV_KIND_WEAK = 0x1000;
constexpr unsigned CV_KIND_VIDEO = 0x2000;
constexpr unsigned CV_KIND_SOUND = 0x3000;
constexpr unsigned CV_KIND_INPUT = 0x4000;
constexpr unsigned CV_KIND_NETWORK = 0x5000;
constexpr unsigned CV_KIND_FILESYSTEM = 0x6000;

struct cvar_record;
using cvar_changed = void (*)(cvar_record* var, const char* old_string);

// The first seven fields are also the game module's view of a variable.
struct cvar_record {
    char* name;
    char* string;
    char* latched_string;  // pending value, or null
    int32_t flags;
    int32_t modified;  // set on every change; consumers clear it
    float value;
    cvar_record* next;
    // engine-only fields
    cvar_changed changed;
    int32_t integer;
    char* default_string;
    cvar_record* hash_next;
};

cvar_record* Cvar_Get(const char* name, const char* default_value, unsigned flags);
cvar_record* Cvar_Find(const char* name);
// The first variable of the store (null when empty); the others follow
// through `next`, newest first.
cvar_record* Cvar_First();
float Cvar_Value(const char* name);
int Cvar_IntValue(const char* name);
const char* Cvar_String(const char* name);
cvar_record* Cvar_Set(const char* name, const char* value);
cvar_record* Cvar_ForceSet(const char* name, const char* value);
cvar_record* Cvar_SetFloat(const char* name, float number);
cvar_record* Cvar_FullSet(const char* name, const char* value, unsigned flags);
cvar_record* Cvar_Assign(cvar_record* var, const char* value, bool force);
void Cvar_ResetToDefault(const char* name);
void Cvar_ResetCheats();
void Cvar_ApplyLatched(unsigned mask);
bool Cvar_Command();
void Cvar_WriteArchived(FILE* file);
const char* Cvar_Userinfo();
const char* Cvar_Serverinfo();
void Cvar_Complete(const char* partial, void (*report)(const char* name, const char* value));
void Cvar_SetGroupKind(unsigned kind);
void Cvar_SetRestartMask(unsigned mask);
bool Cvar_ValidInfoText(const char* text);
void Cvar_Init();
// Removes every variable and returns the store's switches and hooks to their
// start values: the store as the process starts. Com_Shutdown runs it (tests
// between cases). Pointers to variables held elsewhere are left dangling:
// each subsystem forgets its own first (FS_Shutdown, CM_Shutdown, the
// *_ForgetVariables functions).
void Cvar_Shutdown();
// Whether cheat-protected variables may change (the server decides).
extern bool cvar_cheats_allowed;
// Raised whenever a user-info variable gets a new value; the client clears it
// after sending its user-info.
extern bool userinfo_modified;

// What the store asks of the client; filled at start-up, null entries mean
// "no client" (never connected, no filesystem restart).
struct cvar_client_hooks {
    bool (*connected)();           // connected to a server (the `game` rule)
    void (*restart_filesystem)();  // restart the filesystem and re-run autoexec.cfg
};
extern cvar_client_hooks cvar_client;

// How a value is shown to people: private values are masked.
const char* Cvar_DisplayValue(const cvar_record* var, const char* value);
