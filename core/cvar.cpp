// Console variables: the store, the one setter with its protections and
// latches, the commands over variables, the archive writer and the info
// strings.
//
// Index of this file:
//   State
//   Helpers: numbers, latched values, links
//   Commands
//   The store
//   Setting
//   Listing, the console, the configuration file and the info strings
//   Modes and start-up
#include "core/cvar.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/cmd.h"
#include "core/common.h"
#include "core/shared.h"
#include "core/zone.h"

// ---------------------------------------------------------------------------
// State

bool cvar_cheats_allowed = true;  // nobody forbids cheats until a server says so
// Raised whenever a variable with CV_USERINFO changes value, is created, or gains or loses that
// flag through set_info_bits. Nothing here lowers it except Cvar_Shutdown.
bool userinfo_modified;
cvar_client_hooks cvar_client;

// The client decides when it has one; otherwise the flag does.
static bool cheats_allowed() {
    // While the client hook is set its answer stands alone and cvar_cheats_allowed is not looked
    // at.
    return cvar_client.cheats_allowed ? cvar_client.cheats_allowed() : cvar_cheats_allowed;
}

namespace {

// Must stay a power of two: the bucket is taken by masking the hash with the size less one.
constexpr int CVAR_HASH_SIZE = 256;
constexpr unsigned INFO_FLAGS = CV_USERINFO | CV_SERVERINFO;
// One fixed text for every private value, so the output does not give away the value's length
// either.
constexpr const char* MASKED_VALUE = "********";

cvar_record* cvar_vars;
cvar_record* cvar_hash[CVAR_HASH_SIZE];
// Or-ed into the flags of each variable Cvar_Get creates, and of a user-created one when code
// first registers it.
unsigned group_kind;
unsigned restart_mask;
// Cvar_FullSet reads this to tell a typed command from a call by code: under `set` the protections
// apply and a new variable is marked as user-created.
bool user_set;  // the `set` command is running

// A scope object because Cvar_Set_f has several ways out, and a com_abort thrown below it must
// clear the mark too. A mark left standing would make later Cvar_FullSet calls from code obey the
// protections.
struct user_set_scope {
    user_set_scope() { user_set = true; }
    ~user_set_scope() { user_set = false; }
    user_set_scope(const user_set_scope&) = delete;
    user_set_scope& operator=(const user_set_scope&) = delete;
};

// Indexed by the kind bits shifted right by 12, so the order of the entries must follow the kind
// values. Entry 0 serves a restart-latched variable that has no kind.
const char* const kind_wording[8] = {
    "upon restarting desired subsystem", "upon restarting unknown",         "upon vid_restart",
    "upon snd_restart",                  "upon restarting input subsystem", "upon restarting network subsystem",
    "upon restarting filesystem",        "upon restarting unknown",
};

// ---------------------------------------------------------------------------
// Helpers: numbers, latched values, links

bool is_game_variable(const cvar_record* var) {
    return (var->flags & CV_KIND_MASK) == CV_KIND_FILESYSTEM && !Com_StrCaseCmp(var->name, "game");
}

// The float and the integer forms, computed once per change. The integer
// rounds half away from zero; out-of-range values and NaN are clamped.
void compute_numbers(cvar_record* var) {
    // Text that is no number gives 0, and trailing text is ignored: "12abc" gives 12. The integer
    // comes from the float, so "2.5" gives 3 and "-2.5" gives -3, while "16777217" gives 16777216,
    // the nearest float. NaN is tested first because it fails both range comparisons and would
    // reach the cast, which is undefined for it.
    var->value = strtof(var->string, nullptr);
    double v = var->value;
    if (std::isnan(v))
        var->integer = 0;
    else if (v >= (double)INT_MAX)
        var->integer = INT_MAX;
    else if (v <= (double)INT_MIN)
        var->integer = INT_MIN;
    else
        var->integer = (int)(v >= 0 ? v + 0.5 : v - 0.5);
}

void drop_latched(cvar_record* var) {
    if (!var->latched_string) return;
    Z_Free(var->latched_string);
    var->latched_string = nullptr;
}

void store_latched(cvar_record* var, const char* value) {
    // The copy is made before the old latched text goes, so value may point into that text.
    char* copy = Z_CopyValueString(value, TAG_CVARS);
    drop_latched(var);
    var->latched_string = copy;
}

// Replaces the value with an owned string (a zone copy); returns the old one
// for the caller to release.
char* replace_value(cvar_record* var, char* owned) {
    // The old string stays allocated until the caller frees it, which lets Cvar_Assign hand it to
    // the changed hook. Protections, the latched value and userinfo_modified are left to the
    // caller.
    char* old = var->string;
    var->string = owned;
    var->modified = 1;
    compute_numbers(var);
    return old;
}

// Moves the latched string into place without copying it. The pointer is cleared first so that the
// string has one owner. The changed hook is not called on this path.
void take_latched(cvar_record* var) {
    if (!var->latched_string) return;
    char* latched = var->latched_string;
    var->latched_string = nullptr;
    Z_Free(replace_value(var, latched));
    if (var->flags & CV_USERINFO) userinfo_modified = true;
}

// New variables go to the front, so walks over cvar_vars see the newest first. The caller must
// have looked the name up already, as duplicates are not detected. Cvar_Find ignores case, so it
// relies on Com_HashName giving names that differ only in case the same bucket.
void link_variable(cvar_record* var) {
    var->next = cvar_vars;
    cvar_vars = var;
    unsigned bucket = Com_HashName(var->name) & (CVAR_HASH_SIZE - 1);
    var->hash_next = cvar_hash[bucket];
    cvar_hash[bucket] = var;
}

// "%i" for integral numbers in the int range, "%g" otherwise.
void format_number(double number, char* out, size_t size) {
    // The range is tested before the cast, which is undefined outside it. 3.0 gives "3" and 0.5
    // gives "0.5"; 3000000000 is integral but too large for an int, so it gives "3e+09".
    if (std::isfinite(number) && number == std::floor(number) && number >= (double)INT_MIN &&
        number <= (double)INT_MAX)
        Com_FormatBuf(out, size, "%i", (int)number);
    else
        Com_FormatBuf(out, size, "%g", number);
}

// Replaces both info bits instead of adding to them: passing CV_USERINFO for a serverinfo variable
// moves it from one string to the other. Leaving the userinfo counts as a change just as joining
// it does, hence the exclusive or.
void set_info_bits(cvar_record* var, unsigned flags) {
    unsigned before = var->flags & INFO_FLAGS;
    unsigned after = flags & INFO_FLAGS;
    var->flags = (int32_t)((var->flags & ~INFO_FLAGS) | after);
    if ((before ^ after) & CV_USERINFO) userinfo_modified = true;
}

// ---------------------------------------------------------------------------
// Commands

void Cvar_Set_f() {
    // The count includes the command itself, so 3 is the plain form and 4 the form with a flag. A
    // value with spaces has to arrive as one quoted word.
    int argc = Cmd_ArgCount();
    if (argc != 3 && argc != 4) {
        Com_Print("usage: set <variable> <value> [u / s]\n");
        return;
    }
    user_set_scope scope;
    if (argc == 4) {
        unsigned flags;
        if (!strcmp(Cmd_Arg(3), "u")) {
            flags = CV_USERINFO;
        } else if (!strcmp(Cmd_Arg(3), "s")) {
            flags = CV_SERVERINFO;
        } else {
            Com_Print("flags can only be 'u' or 's'\n");
            return;
        }
        Cvar_FullSet(Cmd_Arg(1), Cmd_Arg(2), flags);
        return;
    }
    // The plain form leaves the info bits of an existing variable as they are; only the form with
    // a flag goes through Cvar_FullSet, which rewrites them.
    if (cvar_record* var = Cvar_Find(Cmd_Arg(1)))
        Cvar_Assign(var, Cmd_Arg(2), false);
    else
        Cvar_Get(Cmd_Arg(1), Cmd_Arg(2), CV_USER_CREATED);
}

void Cvar_Toggle_f() {
    int argc = Cmd_ArgCount();
    if (argc < 2) {
        Com_Print("Usage: %s <cvar> [option1 option2 option3 ...]\n", Cmd_Arg(0));
        return;
    }
    cvar_record* var = Cvar_Find(Cmd_Arg(1));
    if (!var) {
        Com_Print("Cvar %s does not exist.\n", Cmd_Arg(1));
        return;
    }
    // Without options the text must be exactly "0" or "1"; a value such as "1.0" is refused even
    // though its number is 1.
    if (argc == 2) {
        if (!strcmp(var->string, "0"))
            Cvar_Assign(var, "1", false);
        else if (!strcmp(var->string, "1"))
            Cvar_Assign(var, "0", false);
        else
            Com_Print("\"%s\" is \"%s\", can't toggle\n", var->name, Cvar_DisplayValue(var, var->string));
        return;
    }
    // Steps to the option after the current value. With options a, b, c the loop compares a and b:
    // a goes to b and b to c. The last option is not compared because it has no successor; it
    // falls through to the first, as does a value not in the list. With a repeated option the
    // first match counts, so a, b, a, c never gets to c.
    for (int i = 2; i < argc - 1; i++) {
        if (!strcmp(var->string, Cmd_Arg(i))) {
            Cvar_Assign(var, Cmd_Arg(i + 1), false);
            return;
        }
    }
    Cvar_Assign(var, Cmd_Arg(2), false);
}

void Cvar_Inc_f() {
    if (Cmd_ArgCount() < 2) {
        Com_Print("Usage: %s <cvar> [value]\n", Cmd_Arg(0));
        return;
    }
    cvar_record* var = Cvar_Find(Cmd_Arg(1));
    if (!var) {
        Com_Print("Unknown cvar '%s'\n", Cmd_Arg(1));
        return;
    }
    // Tested on the text, since var->value is 0 for words as well and could not tell them from a
    // real zero.
    if (!Com_IsNumber(var->string)) {
        Com_Print("\"%s\" is \"%s\", can't increment\n", var->name, Cvar_DisplayValue(var, var->string));
        return;
    }
    double step = 1;
    if (Cmd_ArgCount() > 2) {
        if (!Com_IsNumber(Cmd_Arg(2))) {
            Com_Print("\"%s\" is not numeric\n", Cmd_Arg(2));
            return;
        }
        step = atof(Cmd_Arg(2));
    }
    // `inc` and `dec` share this handler, and the name used decides the sign: `dec x 2` on "5"
    // adds -2 and sets "3". The sum is formed in double from the text, not from var->value, so it
    // is not first rounded to a float.
    if (!Com_StrCaseCmp(Cmd_Arg(0), "dec")) step = -step;
    char text[32];
    format_number(atof(var->string) + step, text, sizeof text);
    Cvar_Assign(var, text, false);
}

// A number argument read as an integer (clamped to the int range).
int integer_argument(const char* text) {
    // Reading stops at the first character that is not a digit, so "2.9" counts as 2. "5000000000"
    // is clamped to 2147483647.
    long long n = strtoll(text, nullptr, 10);
    return (int)std::clamp<long long>(n, INT_MIN, INT_MAX);
}

void Cvar_Random_f() {
    if (Cmd_ArgCount() != 4) {
        Com_Print("Usage: %s <cvar> <from> <to>\n", Cmd_Arg(0));
        return;
    }
    cvar_record* var = Cvar_Find(Cmd_Arg(1));
    if (!var) {
        Com_Print("Unknown cvar '%s'\n", Cmd_Arg(1));
        return;
    }
    for (int i = 2; i <= 3; i++) {
        if (!Com_IsNumber(Cmd_Arg(i))) {
            Com_Print("\"%s\" is not numeric\n", Cmd_Arg(i));
            return;
        }
    }
    // Held as doubles because the difference may not fit an int: the full int range spans
    // 4294967295. The ends may be given in either order, as a negative span works the same way.
    double from = integer_argument(Cmd_Arg(2));
    double to = integer_argument(Cmd_Arg(3));
    // Only 15 bits are kept, which gives 32768 distinct picks. With ends 1 and 6, r = 0 gives 1, r
    // = 16384 gives about 3.5 and so 3 after truncation, and r = 32767 gives exactly 6.
    unsigned r = Com_Random() & 0x7fff;
    // r / 32767 reaches both 0 and 1, so both ends can come out; the product
    // is formed before the division so that the ends are exact.
    double pick = r * (to - from) / 32767.0 + from;
    char text[32];
    Com_FormatBuf(text, sizeof text, "%i", (int)std::trunc(pick));
    Cvar_Assign(var, text, false);
}

void Cvar_Reset_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("Usage: %s <cvar>\n", Cmd_Arg(0));
        return;
    }
    cvar_record* var = Cvar_Find(Cmd_Arg(1));
    if (!var) {
        Com_Print("Cvar %s does not exist.\n", Cmd_Arg(1));
        return;
    }
    // A null value stands for the default string. The call is not forced, so a read-only or
    // latched variable keeps its protection here, unlike in Cvar_ResetToDefault.
    Cvar_Assign(var, nullptr, false);
}

void Cvar_List_f() {
    const char* pattern = Cmd_ArgCount() > 1 ? Cmd_Arg(1) : nullptr;
    int total = 0, listed = 0;
    for (cvar_record* v = cvar_vars; v; v = v->next) total++;
    // Sized for every variable, since the number of matches is not known yet; one entry is the
    // minimum so that an empty store does not ask for zero bytes.
    auto** entries = static_cast<cvar_record**>(Z_TagMalloc(sizeof(cvar_record*) * (total ? total : 1), TAG_TEMP));
    // A pattern matches as a wildcard or as a plain part of the name, so "rate" also lists longer
    // names that contain it.
    for (cvar_record* v = cvar_vars; v; v = v->next)
        if (!pattern || Com_WildcardMatch(pattern, v->name) || strstr(v->name, pattern)) entries[listed++] = v;
    std::sort(entries, entries + listed, [](cvar_record* a, cvar_record* b) { return strcmp(a->name, b->name) < 0; });
    for (int i = 0; i < listed; i++) {
        cvar_record* v = entries[i];
        unsigned f = (unsigned)v->flags;
        // Four flags have a column each, while the fifth is shared and shows the strongest
        // restriction. An archived, latched variable prints as " A  L"; the user-created mark
        // appears only when nothing stronger applies.
        char column[6] = "     ";
        if (f & CV_CHEAT) column[0] = 'C';
        if (f & CV_ARCHIVE) column[1] = 'A';
        if (f & CV_USERINFO) column[2] = 'U';
        if (f & CV_SERVERINFO) column[3] = 'S';
        if (f & CV_READONLY)
            column[4] = 'R';
        else if (f & CV_NOSET)
            column[4] = 'N';
        else if (f & (CV_LATCH_GAME | CV_LATCH_RESTART))
            column[4] = 'L';
        else if (f & CV_USER_CREATED)
            column[4] = '?';
        Com_Print("%s %s \"%s\"\n", column, v->name, Cvar_DisplayValue(v, v->string));
    }
    Z_Free(entries);
    if (pattern || !listed)
        Com_Print("%i cvars found (%i total cvars)\n", listed, total);
    else
        Com_Print("%i cvars\n", listed);
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

cvar_record* Cvar_Find(const char* name) {
    if (!name) return nullptr;
    for (cvar_record* v = cvar_hash[Com_HashName(name) & (CVAR_HASH_SIZE - 1)]; v; v = v->hash_next)
        if (!Com_StrCaseCmp(v->name, name)) return v;
    return nullptr;
}

float Cvar_Value(const char* name) {
    cvar_record* v = Cvar_Find(name);
    // A missing variable reads as 0, the same as one set to zero; use Cvar_Find where the
    // difference matters.
    return v ? v->value : 0;
}

int Cvar_IntValue(const char* name) {
    cvar_record* v = Cvar_Find(name);
    return v ? v->integer : 0;
}

const char* Cvar_String(const char* name) {
    cvar_record* v = Cvar_Find(name);
    // The result points into the store and is freed when the variable next changes. Copy it to
    // keep it across a set.
    return v ? v->string : "";
}

bool Cvar_ValidInfoText(const char* text) {
    if (!text) return false;
    // The info setter keeps only the low seven bits of each byte, so a byte
    // that becomes a separator there is refused here as well.
    for (const char* p = text; *p; p++) {
        // For example, byte 0xA2 becomes 0x22, the double quote, and 0xDC becomes 0x5C, the
        // backslash.
        char c = static_cast<char>(*p & 0x7f);
        if (c == '"' || c == ';' || c == '\\') return false;
    }
    return true;
}

// Whether `value` can stand in the info strings as the value of `name`:
// refused with a message when not, so an over-long value (a host name, a
// player name) is turned away when it is set instead of vanishing from the
// info strings later.
static bool info_value_ok(const char* name, const char* value, const char* invalid_message) {
    if (!Cvar_ValidInfoText(value)) {
        Com_Print("%s", invalid_message);
        return false;
    }
    return Info_CheckPair(name, value);
}

// An existing variable normally keeps its value, and the new flags are merged in; otherwise one is
// created with the default as its value. Returns null for an info name with a forbidden character,
// for an unknown name with a null default (a plain lookup), and for a new info variable whose
// default does not fit the info strings.
cvar_record* Cvar_Get(const char* name, const char* default_value, unsigned flags) {
    if (!name) Com_Error(ERROR_FATAL, "Cvar_Get: NULL variable name");
    if ((flags & INFO_FLAGS) && !Cvar_ValidInfoText(name)) {
        Com_Print("Cvar_Get: Invalid info cvar name.\n");
        return nullptr;
    }
    flags &= ~CV_REMOTE_SET;  // only the store sets it
    if (cvar_record* var = Cvar_Find(name)) {
        // A user-created request must not mark a variable that already exists, nor replace its
        // default.
        if (flags & CV_USER_CREATED) {
            flags &= ~CV_USER_CREATED;
        } else {
            // Code now claims a variable that was first made by hand. The value stays and only the
            // default is replaced: after `set x 5`, registering x with default "1" leaves the
            // value "5" and the default "1". Later registrations leave the default alone.
            if (var->flags & CV_USER_CREATED) {
                var->flags = (int32_t)((var->flags & ~CV_USER_CREATED) | group_kind);
                if (default_value) {
                    Z_Free(var->default_string);
                    var->default_string = Z_CopyValueString(default_value, TAG_CVARS);
                }
                // A value that remote text put into a variable that turns out
                // to be local-only or private does not survive its registration.
                if ((var->flags & CV_REMOTE_SET) && (flags & (CV_LOCAL_ONLY | CV_PRIVATE))) {
                    // This has to follow the replacement of the default, because until then
                    // default_string still holds the text the variable was created with.
                    drop_latched(var);
                    Cvar_Assign(var, var->default_string, true);
                    // Cleared explicitly because Cvar_Assign returns early, leaving the mark in
                    // place, when the value already equals the default.
                    var->flags &= ~(int32_t)CV_REMOTE_SET;
                }
            }
            // A read-only variable takes its value from the code at each registration, so text set
            // under that name beforehand does not last. Forced, because the variable may already
            // carry the flag that would refuse it.
            if ((flags & CV_READONLY) && default_value) Cvar_Assign(var, default_value, true);
        }
        // A value set before the variable went into the info strings (on
        // the command line, say) must fit them too; else the default holds.
        if ((flags & INFO_FLAGS) && !(var->flags & INFO_FLAGS) &&
            !info_value_ok(name, var->string, "Invalid info cvar value.\n")) {
            // The latched value has to go too, or take_latched at the end of this branch would put
            // it in place of the default.
            drop_latched(var);
            Cvar_Assign(var, var->default_string, true);
        }
        // A weak kind gives way to one already present, and a different strong kind replaces the
        // old. Kinds share one bit field, so or-ing two would name a third: wording entries 2
        // (vid_restart) and 4 (input) would combine to 6 (filesystem).
        unsigned new_kind = flags & CV_KIND_MASK, old_kind = var->flags & CV_KIND_MASK;
        if (new_kind == CV_KIND_WEAK && old_kind)
            flags &= ~CV_KIND_MASK;
        else if (new_kind && old_kind && new_kind != old_kind)
            var->flags = (int32_t)(var->flags & ~CV_KIND_MASK);
        var->flags = (int32_t)(var->flags | flags);
        // Registering a variable again is one of the points at which its latched value takes
        // effect.
        take_latched(var);
        return var;
    }
    if (!default_value) return nullptr;
    if ((flags & INFO_FLAGS) && !info_value_ok(name, default_value, "Cvar_Get: Invalid info cvar value.\n"))
        return nullptr;
    size_t name_size = strlen(name) + 1;
    // Record and name share one block, with the name directly behind the record. Freeing the
    // record therefore frees the name, which must never be released or replaced on its own.
    auto* var = static_cast<cvar_record*>(Z_TagMalloc(sizeof(cvar_record) + name_size, TAG_CVARS));
    memset(var, 0, sizeof *var);
    var->name = reinterpret_cast<char*>(var + 1);
    memcpy(var->name, name, name_size);
    var->string = Z_CopyValueString(default_value, TAG_CVARS);
    var->default_string = Z_CopyValueString(default_value, TAG_CVARS);
    var->flags = (int32_t)(flags | group_kind);
    if ((flags & CV_USER_CREATED) && Cmd_QueueOrigin() == ORIGIN_REMOTE) var->flags |= (int32_t)CV_REMOTE_SET;
    // A new variable counts as modified, so code that polls the flag also picks up the initial
    // value.
    var->modified = 1;
    compute_numbers(var);
    link_variable(var);
    if (flags & CV_USERINFO) userinfo_modified = true;
    return var;
}

// ---------------------------------------------------------------------------
// Setting

cvar_record* Cvar_Assign(cvar_record* var, const char* value, bool force) {
    // Returns the variable even when the change was refused or only latched, so the result does
    // not tell whether the value changed; null comes back only for a null var. Force skips the
    // origin, protection, latch and cheat tests, but not the info string test.
    if (!var) return nullptr;
    if (!value) value = var->default_string;
    unsigned flags = (unsigned)var->flags;

    // Comes before the comparison below, so remote text cannot cancel a latched change of such a
    // variable by sending its current value.
    if (!force && Cmd_CurrentOrigin() == ORIGIN_REMOTE && (flags & (CV_LOCAL_ONLY | CV_PRIVATE))) {
        Com_Print("%s can only be changed locally.\n", var->name);
        return var;
    }
    // Setting the current value again withdraws a pending change: with "16" active and "32"
    // latched, setting "16" leaves nothing latched. As this precedes the protection tests,
    // repeating the value of a read-only variable prints nothing. Neither modified nor the changed
    // hook is touched.
    if (!strcmp(value, var->string)) {
        drop_latched(var);
        return var;
    }
    if ((flags & INFO_FLAGS) && !info_value_ok(var->name, value, "Invalid info cvar value.\n")) return var;
    if (!force) {
        if (flags & CV_READONLY) {
            Com_Print("%s is read only.\n", var->name);
            return var;
        }
        if (flags & CV_NOSET) {
            Com_Print("%s is write protected.\n", var->name);
            return var;
        }
        if (flags & (CV_LATCH_GAME | CV_LATCH_RESTART)) {
            // Repeating the latched value keeps it without a second message; a different one
            // replaces it.
            if (var->latched_string) {
                if (!strcmp(var->latched_string, value)) return var;
                drop_latched(var);
            }
            // With both latch flags set, the game latch decides. When no server is running it does
            // not hold the value back, and control goes on to the cheat test and the normal
            // assignment below.
            if (flags & CV_LATCH_GAME) {
                if (Com_GetServerState()) {
                    Com_Print("%s will be changed for next game.\n", var->name);
                    store_latched(var, value);
                    return var;
                }
            } else {
                unsigned kind = flags & CV_KIND_MASK;
                // Kinds covered by the mask are latched without a message.
                if (kind & restart_mask) {
                    store_latched(var, value);
                    return var;
                }
                // Away from a server, the game directory changes at once; a missing connected hook
                // counts as not connected. The value is replaced before the restart so that the
                // filesystem starts with the new one. While connected, the change is latched below
                // like any other.
                if (is_game_variable(var) && !(cvar_client.connected && cvar_client.connected())) {
                    Z_Free(replace_value(var, Z_CopyValueString(value, TAG_CVARS)));
                    if (cvar_client.restart_filesystem) cvar_client.restart_filesystem();
                    return var;
                }
                Com_Print("%s will be changed %s.\n", var->name,
                          is_game_variable(var) ? "for next game" : kind_wording[kind >> 12]);
                store_latched(var, value);
                return var;
            }
        }
        if ((flags & CV_CHEAT) && !cheats_allowed()) {
            Com_Print("%s is cheat protected.\n", var->name);
            return var;
        }
    }

    // Copy before anything is released: value may point at the latched text.
    char* old = replace_value(var, Z_CopyValueString(value, TAG_CVARS));
    drop_latched(var);
    // The mark follows the latest assignment: a local or forced one clears it, which lets
    // Cvar_WriteArchived save the variable again.
    if (!force && Cmd_QueueOrigin() == ORIGIN_REMOTE)
        var->flags |= (int32_t)CV_REMOTE_SET;
    else
        var->flags &= ~(int32_t)CV_REMOTE_SET;
    // The hook sees the new value in var and the previous text in old, which is why old is freed
    // only afterwards. Forced assignments do not call it.
    if (!force && var->changed) var->changed(var, old);
    if (var->flags & CV_USERINFO) userinfo_modified = true;
    Z_Free(old);
    return var;
}

cvar_record* Cvar_Set(const char* name, const char* value) {
    cvar_record* var = Cvar_Find(name);
    // An unknown name is created without flags, so it does not count as user-created. A null value
    // creates nothing and returns null, whereas for an existing variable it restores the default.
    if (!var) return Cvar_Get(name, value, 0);
    return Cvar_Assign(var, value, false);
}

cvar_record* Cvar_ForceSet(const char* name, const char* value) {
    cvar_record* var = Cvar_Find(name);
    if (!var) return Cvar_Get(name, value, 0);
    return Cvar_Assign(var, value, true);
}

cvar_record* Cvar_SetFloat(const char* name, float number) {
    char text[32];
    // Fractions keep six significant digits, so 0.1f is stored as "0.1" and not as its longer
    // exact expansion.
    format_number(number, text, sizeof text);
    return Cvar_ForceSet(name, text);
}

cvar_record* Cvar_FullSet(const char* name, const char* value, unsigned flags) {
    cvar_record* var = Cvar_Find(name);
    // An unknown name is created with the flags as given, plus the user-created mark when `set` is
    // running.
    if (!var) return Cvar_Get(name, value, flags | (user_set ? CV_USER_CREATED : 0));
    // Going into the info strings, the value must fit them whatever the
    // variable held before.
    if ((flags & INFO_FLAGS) && !(var->flags & INFO_FLAGS) && !info_value_ok(name, value, "Invalid info cvar value.\n"))
        return var;
    // Code overrides the protections here, while the `set` command has to obey them.
    Cvar_Assign(var, value, !user_set);
    // Remote text may not move a protected variable into the information
    // strings (a private value would travel to the server).
    bool protected_var = var->flags & (CV_PRIVATE | CV_LOCAL_ONLY | CV_NOSET | CV_READONLY);
    // For an existing variable only the two info bits of flags count, and they replace the old
    // ones: flags of 0 take the variable out of both strings.
    if (!(protected_var && user_set && Cmd_CurrentOrigin() == ORIGIN_REMOTE)) set_info_bits(var, flags);
    return var;
}

void Cvar_ResetToDefault(const char* name) {
    if (cvar_record* var = Cvar_Find(name)) Cvar_Assign(var, nullptr, true);
}

void Cvar_ResetCheats() {
    // Has an effect only once cheats are forbidden, so withdraw the permission before calling
    // this. The reset is forced because the cheat test would otherwise refuse it.
    if (cheats_allowed()) return;
    for (cvar_record* v = cvar_vars; v; v = v->next)
        if (v->flags & CV_CHEAT) Cvar_Assign(v, nullptr, true);
}

void Cvar_ApplyLatched(unsigned mask) {
    for (cvar_record* v = cvar_vars; v; v = v->next)
        if ((v->flags & mask) && v->latched_string) take_latched(v);
}

// ---------------------------------------------------------------------------
// Listing, the console, the configuration file and the info strings

cvar_record* Cvar_First() { return cvar_vars; }

const char* Cvar_DisplayValue(const cvar_record* var, const char* value) {
    if (!value) return "";
    // An empty private value is shown as empty, so a user can still see that it is not set.
    return (var->flags & CV_PRIVATE) && value[0] ? MASKED_VALUE : value;
}

bool Cvar_Command() {
    // False means the first word names no variable, and nothing has been printed or changed. With
    // further words only the first of them becomes the value: `name 3 4` sets "3".
    cvar_record* var = Cvar_Find(Cmd_Arg(0));
    if (!var) return false;
    if (Cmd_ArgCount() == 1) {
        const char* shown = Cvar_DisplayValue(var, var->string);
        // The default is left out for user-created variables, whose default is just the text they
        // were made with, and for read-only ones. The leading byte is MARK_COLOURS, which makes
        // the ^5 and ^7 codes take effect.
        if (var->flags & (CV_USER_CREATED | CV_READONLY))
            Com_Print("\x03\"^5%s^7\" is \"^5%s^7\"\n", var->name, shown);
        else
            Com_Print("\x03\"^5%s^7\" is \"^5%s^7\" default: \"^5%s^7\"\n", var->name, shown,
                      Cvar_DisplayValue(var, var->default_string));
        // A hex escape in C++ takes in every hex digit that follows, so a text starting with a to
        // f or a digit could not stand directly after \x03; the "l" ends it here.
        if (var->latched_string) Com_Print("\x03latched: \"^5%s^7\"\n", Cvar_DisplayValue(var, var->latched_string));
        return true;
    }
    Cvar_Assign(var, Cmd_Arg(1), false);
    return true;
}

void Cvar_WriteArchived(FILE* file) {
    for (cvar_record* v = cvar_vars; v; v = v->next) {
        if (!(v->flags & CV_ARCHIVE)) continue;
        // What a server or a demo set lasts for the session only: it never
        // becomes the player's saved setting.
        if (v->flags & CV_REMOTE_SET) {
            Com_Print("Cvar_WriteArchived: \"%s\" was set by remote text, not saved\n", v->name);
            continue;
        }
        // A value waiting for a restart is saved in place of the active one, so the next run
        // starts with it. A value latched for the next game is not.
        const char* value = (v->flags & CV_LATCH_RESTART) && v->latched_string ? v->latched_string : v->string;
        // "set " name " \"" value "\"" must stay one line the buffer accepts;
        // a line that would not read back as written is left out, never cut.
        size_t line_length = 4 + strlen(v->name) + 2 + strlen(value) + 1;
        // For fov and "90" the count is 4 + 3 + 2 + 2 + 1 = 12, the length of the written line
        // without its newline.
        if (!Cmd_SafeConfigName(v->name) || !Cmd_SafeConfigValue(value) || line_length >= MAX_CMD_LINE) {
            Com_Print("Cvar_WriteArchived: \"%s\" would not read back, not saved\n", v->name);
            continue;
        }
        fprintf(file, "set %s \"%s\"\n", v->name, value);
    }
}

static const char* info_string(unsigned flag) {
    // One buffer serves both Cvar_Userinfo and Cvar_Serverinfo, and each call rebuilds it. Copy
    // the first result before asking for the second.
    static char info[MAX_INFO_STRING];
    info[0] = 0;
    for (cvar_record* v = cvar_vars; v; v = v->next)
        if (v->flags & flag) Info_SetValueForKey(info, v->name, v->string);
    return info;
}

const char* Cvar_Userinfo() { return info_string(CV_USERINFO); }
const char* Cvar_Serverinfo() { return info_string(CV_SERVERINFO); }

void Cvar_Complete(const char* partial, void (*report)(const char* name, const char* value)) {
    // An empty prefix would match every variable, so it reports none. Matches come newest first,
    // not sorted, and private values are masked.
    if (!partial || !*partial) return;
    size_t n = strlen(partial);
    for (cvar_record* v = cvar_vars; v; v = v->next)
        if (!Com_StrNCaseCmp(v->name, partial, n)) report(v->name, Cvar_DisplayValue(v, v->string));
}

// ---------------------------------------------------------------------------
// Modes and start-up

void Cvar_SetGroupKind(unsigned kind) { group_kind = kind & CV_KIND_MASK; }
// Stays in force until it is set again; with 0 no kind is latched silently.
void Cvar_SetRestartMask(unsigned mask) { restart_mask = mask & CV_KIND_MASK; }

void Cvar_Shutdown() {
    // Every pointer Cvar_Get or Cvar_Find returned is invalid after this, so holders must forget
    // theirs. The next record is read before the current one is freed, and the name goes with its
    // record.
    while (cvar_vars) {
        cvar_record* next = cvar_vars->next;
        Z_Free(cvar_vars->string);
        Z_Free(cvar_vars->latched_string);
        Z_Free(cvar_vars->default_string);
        Z_Free(cvar_vars);
        cvar_vars = next;
    }
    // The buckets still point at the freed records; left as they are, the next Cvar_Find would
    // follow them.
    memset(cvar_hash, 0, sizeof cvar_hash);
    group_kind = restart_mask = 0;
    user_set = false;
    cvar_cheats_allowed = true;
    userinfo_modified = false;
    // The client hooks are forgotten as well and have to be filled in again before the next use.
    cvar_client = cvar_client_hooks{};
}

void Cvar_Init() {
    // Only commands are added here. The store itself needs no set-up, because its list and buckets
    // start out as zero.
    Cmd_AddCommand("set", Cvar_Set_f);
    Cmd_AddCommand("toggle", Cvar_Toggle_f);
    Cmd_AddCommand("inc", Cvar_Inc_f);
    Cmd_AddCommand("dec", Cvar_Inc_f);
    Cmd_AddCommand("cvarlist", Cvar_List_f);
    Cmd_AddCommand("random", Cvar_Random_f);
    Cmd_AddCommand("reset", Cvar_Reset_f);
}
