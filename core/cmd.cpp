// The command buffer and the interpreter: buffered text, line splitting,
// tokens, `$` expansion, dispatch, aliases, macros, triggers, the built-in
// commands and the "+" program arguments.
//
// Index of this file:
//   Text buffers
//   Records
//   Argument state
//   Built-in commands
//   The command buffer
//   Registration
//   Expansion and tokenizing
//   Dispatch
//   Triggers, completion and the alias writer
#include "core/cmd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/common.h"
#include "core/cvar.h"
#include "core/shared.h"
#include "core/zone.h"

namespace {

// Both table sizes have to stay powers of two, because a bucket is picked by masking the hash with
// size - 1 instead of dividing.
constexpr int CMD_HASH_SIZE = 128;
constexpr int ALIAS_HASH_SIZE = 64;
// Alias expansions allowed in one run of the buffer. The count is tested before it is raised, so
// fifteen expansions pass and the sixteenth is refused, which stops an alias that calls itself.
constexpr int ALIAS_LOOP_COUNT = 15;
// Scripts one run of the buffer may exec: a script that execs itself (or
// a pair that exec each other) would otherwise keep the run going forever.
// A script that waits a frame before it execs itself runs once a frame.
constexpr int EXEC_LOOP_COUNT = 64;
// References one expansion may replace. The hundredth replacement throws the line away, which ends
// a cvar whose value names itself.
constexpr int MAX_EXPANSIONS = 100;

// Blanks, control bytes and every byte from 128 to 255 separate words.
bool is_blank(char c) { return static_cast<signed char>(c) <= 32; }

// Relies on the enum order: ORIGIN_REMOTE has to compare greater than ORIGIN_LOCAL, so that mixing
// the two yields remote.
cmd_origin stricter(cmd_origin a, cmd_origin b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// Text buffers. Every byte carries the origin of the text it came with, so a
// line that holds any remote byte runs as remote. The live text is
// [start, start + length): consuming a line only moves `start`, so running a
// long script costs one pass over it.

struct text_buffer {
    // `text` and `origin` run in parallel: byte i of one describes byte i of the other, so each
    // move or copy has to be done on both arrays with the same offsets.
    char text[CBUF_SIZE];
    uint8_t origin[CBUF_SIZE];
    int start;
    int length;
};

text_buffer cmd_text;
text_buffer defer_text;

// Only the positions are reset. The old bytes stay in place but lie outside the live range, so
// nothing reads them.
void buffer_clear(text_buffer& b) { b.start = b.length = 0; }

// Room for `extra` more bytes after the live text (the caller has checked
// that the total fits).
void buffer_make_room_at_end(text_buffer& b, int extra) {
    // The live text slides to the front only when the tail has no room left, so most appends cost
    // no move. The old and new ranges can overlap, hence memmove.
    if (b.start + b.length + extra <= CBUF_SIZE) return;
    memmove(b.text, b.text + b.start, b.length);
    memmove(b.origin, b.origin + b.start, b.length);
    b.start = 0;
}

// Copies `length` bytes behind the live text. With `origins` each byte keeps its own mark; without
// it the whole piece is marked with `origin`. No terminator is stored, so readers have to go by
// `length`.
void buffer_append(text_buffer& b, const char* text, const uint8_t* origins, int length, cmd_origin origin) {
    buffer_make_room_at_end(b, length);
    memcpy(b.text + b.start + b.length, text, length);
    if (origins)
        memcpy(b.origin + b.start + b.length, origins, length);
    else
        memset(b.origin + b.start + b.length, origin, length);
    b.length += length;
}

// Puts text and a newline in front of the live text.
void buffer_prepend_line(text_buffer& b, const char* text, const uint8_t* origins, int length, cmd_origin origin) {
    int total = length + 1;
    // The bytes before `start`, left over from consumed lines, are reused when there are enough of
    // them. An alias or script inserted by a running line then often needs no move of the live
    // text.
    if (b.start < total) {
        // Re-centre the live text so that both ends have room again.
        int free_bytes = CBUF_SIZE - b.length - total;
        // The new start leaves `total` bytes for this line plus half of what is free. With 100
        // free bytes and a total of 10 the live text moves to 60, the line takes 50 to 59, and 50
        // bytes stay free at each end. Placing it at exactly `total` would force a full move on
        // the next insert.
        int new_start = total + free_bytes / 2;
        memmove(b.text + new_start, b.text + b.start, b.length);
        memmove(b.origin + new_start, b.origin + b.start, b.length);
        b.start = new_start;
    }
    b.start -= total;
    memcpy(b.text + b.start, text, length);
    b.text[b.start + length] = '\n';
    if (origins)
        memcpy(b.origin + b.start, origins, length);
    else
        memset(b.origin + b.start, origin, length);
    // The newline takes `origin` even when the text brings its own marks. Cbuf_Execute stops at
    // the separator before merging its mark, so this byte does not affect how the line runs.
    b.origin[b.start + length] = static_cast<uint8_t>(origin);
    b.length += total;
}

// Runs of the buffer still to be cut short. Cmd_Wait_f sets it and Cbuf_Execute counts it down by
// one per run.
int wait_count;
// Aliases expanded in the current run; Cbuf_Execute resets it at the start, and
// Cmd_ExecuteLineFrom compares it with ALIAS_LOOP_COUNT.
int alias_expansions;
int exec_count;  // scripts exec'd in this run of the buffer

// The origin that decides what the running line may do, and the origin of
// text it queues (remote also when the line expanded a remotely set value).
cmd_origin exec_origin = ORIGIN_LOCAL;
cmd_origin queue_origin = ORIGIN_LOCAL;

// Sets both origins for the length of a block and puts the old ones back at its end. Lines can
// nest, since a handler may execute another line at once, and the outer line has to regain its own
// rights afterwards. Copying is disabled because a second destructor would restore the saved
// values again at the wrong time.
struct origin_scope {
    cmd_origin saved_exec, saved_queue;
    explicit origin_scope(cmd_origin origin) : saved_exec(exec_origin), saved_queue(queue_origin) {
        exec_origin = queue_origin = origin;
    }
    ~origin_scope() {
        exec_origin = saved_exec;
        queue_origin = saved_queue;
    }
    origin_scope(const origin_scope&) = delete;
    origin_scope& operator=(const origin_scope&) = delete;
};

// ---------------------------------------------------------------------------
// Records

struct cmd_record {
    // Each command sits in two lists, the full list through `next` and its hash bucket through
    // `hash_next`. Removing one has to unlink it from both before the record is freed.
    cmd_record* next;
    cmd_record* hash_next;
    // Borrowed from the caller of Cmd_AddCommand and not freed here, so the string has to outlive
    // the record.
    const char* name;
    // May be null: the name is then known, but the line is handed to forward_line instead of being
    // run here.
    cmd_handler handler;
};

struct alias_record {
    alias_record* next;
    alias_record* hash_next;
    // A separate allocation owned by the record. Redefining an alias swaps only this string and
    // leaves the record and its links alone.
    char* value;
    // Worked out once when the alias is defined. It decides whether the value is inserted as it
    // stands or first has its `$1` to `$9` references filled in.
    bool has_params;
    cmd_origin origin;  // of the text that defined it
    char name[MAX_ALIAS_NAME];
};

struct macro_record {
    const char* name;
    macro_value value;
    macro_record* next;
};

struct trigger_record {
    // `match` and `command` point into the same block as the record, so one Z_Free releases all
    // three.
    char* match;
    char* command;
    cmd_origin origin;
    trigger_record* next;
};

struct remote_name {
    remote_name* next;
    char* name;
};

cmd_record* cmd_list;
cmd_record* cmd_hash[CMD_HASH_SIZE];
alias_record* alias_list;
alias_record* alias_hash[ALIAS_HASH_SIZE];
macro_record* macro_list;
trigger_record* trigger_list;
remote_name* remote_allowed;

// Looks only in the bucket of the name. This works for any letter case because Com_HashName folds
// case in the same way as the comparison ignores it.
cmd_record* find_command(const char* name) {
    for (cmd_record* c = cmd_hash[Com_HashName(name) & (CMD_HASH_SIZE - 1)]; c; c = c->hash_next)
        if (!Com_StrCaseCmp(c->name, name)) return c;
    return nullptr;
}

alias_record* find_alias(const char* name) {
    for (alias_record* a = alias_hash[Com_HashName(name) & (ALIAS_HASH_SIZE - 1)]; a; a = a->hash_next)
        if (!Com_StrCaseCmp(a->name, name)) return a;
    return nullptr;
}

bool remote_may_run(const char* name) {
    for (remote_name* r = remote_allowed; r; r = r->next)
        if (!Com_StrCaseCmp(r->name, name)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Argument state

int cmd_argc;
// Pointers into token_store. They hold until the next line is tokenized, so a handler that
// executes another line has to copy the arguments it still needs.
char* cmd_argv[MAX_STRING_TOKENS];
char token_store[MAX_CMD_LINE + MAX_STRING_TOKENS];
// The raw text after the command word, with quotes kept. Cmd_ArgsFrom joins the parsed tokens
// instead and so has no quotes.
char cmd_args[MAX_CMD_LINE];
char cmd_line[MAX_CMD_LINE];  // the (expanded) line that was tokenized
char args_from[MAX_CMD_LINE];
bool line_tainted;  // the tokenized line expanded a remotely set value

// Expansion state: two buffers, so a new line is never built over itself.
char expand_buffers[2][MAX_CMD_LINE];
// While set, Cmd_MacroExpandString replaces only argument references and leaves cvar and macro
// references in the text for when the inserted line runs.
bool alias_param_mode;
// Result of the latest expansion. Cmd_TokenizeString copies it to line_tainted at once, because
// expanding an alias or a trigger match overwrites it.
bool expansion_tainted;

char macro_buffer[MAX_MACRO_VALUE];

// Whether a value may take the place of a reference for the running line.
bool private_hidden(const cvar_record* var, bool tainted) {
    // A local line sees private values only as long as it has not taken in a remotely set one,
    // since the mixed text could carry the value out again.
    return (var->flags & CV_PRIVATE) && (exec_origin == ORIGIN_REMOTE || tainted);
}

// Hands over cmd_line, the text after expansion. Without a hook, or when the hook returns false,
// the line is reported as unknown.
void forward_line() {
    if (!host.client_forward || !host.client_forward(cmd_line)) Com_Print("Unknown command \"%s\"\n", Cmd_Arg(0));
}

// Appends text and a newline to the deferred buffer.
void defer_append(const char* text, cmd_origin origin) {
    if (!text || !*text) return;
    size_t length = strlen(text);
    // The sum is made in size_t, before `length` is narrowed to int, and counts the newline
    // appended below. Both pieces are accepted or refused together, so no half line is left in the
    // buffer.
    if ((size_t)defer_text.length + length + 1 >= CBUF_SIZE) {
        Com_Print("Cbuf_AddTextToDefer: overflow\n");
        return;
    }
    buffer_append(defer_text, text, nullptr, (int)length, origin);
    buffer_append(defer_text, "\n", nullptr, 1, origin);
}

// An integer argument, clamped to the int range.
int int_argument(const char* text) {
    errno = 0;
    // Text without leading digits gives 0. A number too large even for long long comes back as the
    // nearest limit, which the two tests below then bring into the int range.
    long long n = strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return (int)n;
}

// Whether `name` is listed for an optional pattern: a wildcard fit (any case)
// or a case-sensitive substring.
bool listed_for(const char* pattern, const char* name) {
    return !pattern || Com_WildcardMatch(pattern, name) || strstr(name, pattern);
}

// Compares by byte value, so upper-case names are listed before lower-case ones.
bool by_name(const char* a, const char* b) { return strcmp(a, b) < 0; }

// ---------------------------------------------------------------------------
// Built-in commands

void Cmd_If_f() {
    if (Cmd_ArgCount() < 5) {
        Com_Print("Usage: if <expr> <op> <expr> then <command> [else <command>]\n");
        return;
    }
    const char* a = Cmd_Arg(1);
    const char* op = Cmd_Arg(2);
    const char* b = Cmd_Arg(3);
    // Both sides have to be numbers for a numeric comparison. With one plain word the operators ==
    // and != fall back to comparing text with case, while eq and ne compare text without case even
    // for numbers.
    bool numeric = Com_IsNumber(a) && Com_IsNumber(b);
    double na = numeric ? atof(a) : 0, nb = numeric ? atof(b) : 0;
    bool result;
    if (!strcmp(op, "==")) {
        result = numeric ? na == nb : !strcmp(a, b);
    } else if (!strcmp(op, "!=") || !strcmp(op, "<>")) {
        result = numeric ? na != nb : strcmp(a, b) != 0;
    } else if (!strcmp(op, "<") || !strcmp(op, "<=") || !strcmp(op, ">") || !strcmp(op, ">=")) {
        if (!numeric) {
            Com_Print("Can't use '%s' with non-numeric expression(s)\n", op);
            return;
        }
        // The second character tells `<=` from `<` and `>=` from `>`; for the short forms op[1] is
        // the terminating zero.
        if (op[0] == '<')
            result = op[1] ? na <= nb : na < nb;
        else
            result = op[1] ? na >= nb : na > nb;
    } else if (!strcmp(op, "isin")) {
        // The first operand is the part searched for and the second is the text searched, so `ab
        // isin cabd` is true.
        result = strstr(b, a) != nullptr;
    } else if (!strcmp(op, "!isin")) {
        result = strstr(b, a) == nullptr;
    } else if (!strcmp(op, "isini")) {
        result = Com_StrFindNoCase(b, a) != nullptr;
    } else if (!strcmp(op, "!isini")) {
        result = Com_StrFindNoCase(b, a) == nullptr;
    } else if (!strcmp(op, "eq")) {
        result = !Com_StrCaseCmp(a, b);
    } else if (!strcmp(op, "ne")) {
        result = Com_StrCaseCmp(a, b) != 0;
    } else {
        Com_Print("Unknown operator '%s'\n", op);
        Com_Print("Valid are: ==, != or <>, <, <=, >, >=, isin, !isin, isini, !isini, eq, ne\n");
        return;
    }

    // The word `then` may be left out. In `if 1 == 1 then say a else say b` the branch starts at 5
    // and `else` is at 7: a true result joins tokens 5 and 6 into `say a`, a false one joins 8 and
    // 9 into `say b`.
    int first = Com_StrCaseCmp(Cmd_Arg(4), "then") ? 4 : 5;
    int else_at = -1;
    for (int i = first; i < Cmd_ArgCount(); i++) {
        if (!Com_StrCaseCmp(Cmd_Arg(i), "else")) {
            else_at = i;
            break;
        }
    }
    char part[MAX_CMD_LINE];
    part[0] = 0;
    int from = result ? first : else_at + 1;
    int to = result ? (else_at < 0 ? Cmd_ArgCount() : else_at) : Cmd_ArgCount();
    // False without an `else` has nothing to run. The range computed above would start at 0, the
    // `if` word itself, so this return has to come before the loop.
    if (!result && else_at < 0) return;
    for (int i = from; i < to; i++) {
        if (i > from) Com_StrCat(part, " ", sizeof part);
        Com_StrCat(part, Cmd_Arg(i), sizeof part);
    }
    if (part[0]) Cbuf_InsertText(part);
}

void list_triggers() {
    if (!trigger_list) {
        Com_Print("No current message triggers\n");
        return;
    }
    Com_Print("Current message triggers:\n");
    for (trigger_record* t = trigger_list; t; t = t->next) Com_Print("\"%s\" = \"%s\"\n", t->command, t->match);
}

// Stores a command to be queued when a printed message fits the match. A pair that already exists
// is ignored without a message; the same command with another match is a new trigger.
void Cmd_Trigger_f() {
    if (Cmd_ArgCount() < 3) {
        Com_Print("Usage: %s <command> <match>\n", Cmd_Arg(0));
        if (Cmd_ArgCount() == 1) list_triggers();
        return;
    }
    const char* command = Cmd_Arg(1);
    const char* match = Cmd_ArgsFrom(2);
    for (trigger_record* t = trigger_list; t; t = t->next)
        if (!strcmp(t->command, command) && !strcmp(t->match, match)) return;
    if (strlen(match) < 3) {
        Com_Print("match is too short\n");
        return;
    }
    size_t command_length = strlen(command) + 1, match_length = strlen(match) + 1;
    // One block holds the record, then the command, then the match. Both lengths include the
    // terminator, so the two strings stay separate.
    auto* t = static_cast<trigger_record*>(
        Z_TagMalloc(sizeof(trigger_record) + command_length + match_length, TAG_TRIGGERS));
    t->command = reinterpret_cast<char*>(t + 1);
    t->match = t->command + command_length;
    memcpy(t->command, command, command_length);
    memcpy(t->match, match, match_length);
    // The origin is kept with the trigger, because it fires later from a line that has nothing to
    // do with the one that defined it.
    t->origin = queue_origin;
    t->next = trigger_list;
    trigger_list = t;
}

// Removes the one trigger whose command and match are both equal, with case, or the whole list for
// `untrigger all`. With exactly two words anything but `all` gets the usage text.
void Cmd_Untrigger_f() {
    if (!trigger_list) {
        Com_Print("No current message triggers\n");
        return;
    }
    int argc = Cmd_ArgCount();
    if (argc == 1) {
        Com_Print("Usage: %s <command> <match>\n", Cmd_Arg(0));
        list_triggers();
        return;
    }
    if (argc == 2) {
        if (Com_StrCaseCmp(Cmd_Arg(1), "all")) {
            Com_Print("Usage: %s <command> <match>\n", Cmd_Arg(0));
            return;
        }
        int count = 0;
        while (trigger_list) {
            // The next pointer has to be read before the record is freed.
            trigger_record* next = trigger_list->next;
            Z_Free(trigger_list);
            trigger_list = next;
            count++;
        }
        Com_Print("Removed all (%i) triggers\n", count);
        return;
    }
    const char* command = Cmd_Arg(1);
    const char* match = Cmd_ArgsFrom(2);
    // `link` points at the pointer that leads to the current record, so the head of the list needs
    // no special case when a record is unlinked.
    for (trigger_record** link = &trigger_list; *link; link = &(*link)->next) {
        trigger_record* t = *link;
        if (!strcmp(t->command, command) && !strcmp(t->match, match)) {
            Com_Print("Removed trigger \"%s\" = \"%s\"\n", t->command, t->match);
            *link = t->next;
            Z_Free(t);
            return;
        }
    }
    Com_Print("Cant find trigger \"%s\" = \"%s\".\n", command, match);
}

void Cmd_Macrolist_f() {
    int count = 0;
    for (macro_record* m = macro_list; m; m = m->next, count++)
        Com_Print("%-14s - \"%s\"\n", m->name, Cmd_MacroValue(m->name));
    Com_Print("%i macros\n", count);
}

// Prints the sorted names that fit the optional pattern and the summary.
template <typename Record, typename Print>
void print_listing(Record* list, const char* (*name_of)(Record*), Print print, const char* noun) {
    const char* pattern = Cmd_ArgCount() > 1 ? Cmd_Arg(1) : nullptr;
    int total = 0, listed = 0;
    for (Record* r = list; r; r = r->next) total++;
    // Sorting an array of pointers leaves the list itself in its own order. An empty list still
    // asks for one slot, so the allocation is not of size zero.
    auto** entries = static_cast<Record**>(Z_TagMalloc(sizeof(Record*) * (total ? total : 1), TAG_TEMP));
    for (Record* r = list; r; r = r->next)
        if (listed_for(pattern, name_of(r))) entries[listed++] = r;
    std::sort(entries, entries + listed, [&](Record* a, Record* b) { return by_name(name_of(a), name_of(b)); });
    for (int i = 0; i < listed; i++) print(entries[i]);
    Z_Free(entries);
    if (pattern || !listed)
        Com_Print("%i %s found (%i total %s)\n", listed, noun, total, noun);
    else
        Com_Print("%i %s\n", listed, noun);
}

const char* command_name(cmd_record* c) { return c->name; }
const char* alias_name(alias_record* a) { return a->name; }

void Cmd_List_f() {
    print_listing(cmd_list, command_name, [](cmd_record* c) { Com_Print("%s\n", c->name); }, "cmds");
}

void Cmd_Aliaslist_f() {
    print_listing(
        alias_list, alias_name, [](alias_record* a) { Com_Print("%s : \"%s\"\n", a->name, a->value); }, "alias");
}

// Loads a script and puts its text in front of the buffer, so the script runs after this line ends
// and before whatever was waiting behind the `exec`.
void Cmd_Exec_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("exec <filename> : execute a script file\n");
        return;
    }
    // The copy takes at most MAX_QPATH - 1 characters; the four extra bytes leave room for `.cfg`
    // on the longest name.
    char name[MAX_QPATH + 4];
    Com_StrCopy(name, Cmd_Arg(1), MAX_QPATH);
    // Tested before the file is loaded. The count starts again with each Cbuf_Execute, so a `wait`
    // between two scripts gives the later one a fresh allowance.
    if (exec_count >= EXEC_LOOP_COUNT) {
        Com_Print("couldn't exec %s: more than %i scripts in one run (a script that execs itself?)\n", name,
                  EXEC_LOOP_COUNT);
        return;
    }
    void* data = nullptr;
    auto load = [](const char* file, void** out) { return core_files.load_file ? core_files.load_file(file, out) : -1; };
    auto release = [](void* buffer) { if (buffer && core_files.free_file) core_files.free_file(buffer); };
    int length = load(name, &data);
    // The name is tried as given first, and `.cfg` is added only when it has no dot. An empty file
    // counts as not found, so its buffer is released before the second attempt.
    if (length <= 0 && !strchr(name, '.')) {
        release(data);
        data = nullptr;
        Com_StrCat(name, ".cfg", sizeof name);
        length = load(name, &data);
    }
    if (length <= 0 || !data) {
        release(data);
        Com_Print("couldn't exec %s\n", name);
        return;
    }
    exec_count++;
    Com_Print("execing %s\n", name);
    // The loaded file carries a terminating zero after its bytes.
    Cbuf_InsertText(static_cast<const char*>(data));
    release(data);
}

// Looks for a `$` or `${`, one digit from 1 to 9 and an optional `-`, followed by a blank, the end
// of the text, `}` or another `$`. So `$1`, `${2-}` and a final `$3-` count, while `$10` and
// `$name` do not. The end of the text counts because is_blank is true for the zero byte.
bool alias_has_params(const char* value) {
    for (const char* p = strchr(value, '$'); p; p = strchr(p + 1, '$')) {
        const char* q = p + 1;
        if (*q == '{') q++;
        if (*q < '1' || *q > '9') continue;
        q++;
        if (*q == '-') q++;
        if (is_blank(*q) || *q == '}' || *q == '$') return true;
    }
    return false;
}

// The alias name of an alias or unalias command, or null (with the usage
// or the refusal printed).
static const char* alias_name_argument(const char* usage) {
    if (Cmd_ArgCount() < 2) {
        Com_Print(usage, Cmd_Arg(0));
        return nullptr;
    }
    const char* name = Cmd_Arg(1);
    // A longer name is refused rather than cut: the record holds the name in a fixed array, and a
    // shortened one would no longer be found under the name that was typed.
    if (strlen(name) >= MAX_ALIAS_NAME) {
        Com_Print("Alias name is too long\n");
        return nullptr;
    }
    return name;
}

// With only a name it prints the value; with more words it defines or redefines the alias. The
// value is the words joined by single spaces, so quotes around a whole value are gone by the time
// it is stored.
void Cmd_Alias_f() {
    const char* name = alias_name_argument("usage: %s <name> <command>\n");
    if (!name) return;
    alias_record* a = find_alias(name);
    if (Cmd_ArgCount() == 2) {
        if (a)
            Com_Print("\"%s\" = \"%s\"\n", a->name, a->value);
        else
            Com_Print("\"%s\" is undefined\n", name);
        return;
    }
    const char* value = Cmd_ArgsFrom(2);
    if (a) {
        // An existing record keeps its place in both lists and the spelling of its name; only the
        // value and the fields derived from it change.
        Z_Free(a->value);
    } else {
        a = static_cast<alias_record*>(Z_TagMalloc(sizeof(alias_record), TAG_ALIASES));
        Com_StrCopy(a->name, name, sizeof a->name);
        a->next = alias_list;
        alias_list = a;
        unsigned bucket = Com_HashName(name) & (ALIAS_HASH_SIZE - 1);
        a->hash_next = alias_hash[bucket];
        alias_hash[bucket] = a;
    }
    a->value = Z_CopyString(value, TAG_ALIASES);
    a->has_params = alias_has_params(a->value);
    // Follows the latest definition, so redefining an alias from a remote line, or from one that
    // expanded a remotely set value, marks it remote.
    a->origin = queue_origin;
}

void Cmd_Unalias_f() {
    const char* name = alias_name_argument("Usage: %s <name>\n");
    if (!name) return;
    alias_record* a = find_alias(name);
    if (!a) {
        Com_Print("Cmd_Unalias_f: \"%s\" not added\n", name);
        return;
    }
    // The bucket is found from the stored name while the record is still whole. Both unlinks come
    // before the frees, and the message below still reads the name.
    unsigned bucket = Com_HashName(a->name) & (ALIAS_HASH_SIZE - 1);
    for (alias_record** link = &alias_hash[bucket]; *link; link = &(*link)->hash_next)
        if (*link == a) {
            *link = a->hash_next;
            break;
        }
    for (alias_record** link = &alias_list; *link; link = &(*link)->next)
        if (*link == a) {
            *link = a->next;
            break;
        }
    Com_Print("Alias \"%s\" removed\n", a->name);
    Z_Free(a->value);
    Z_Free(a);
}

void Cmd_Wait_f() {
    // Ignored until start-up is complete, so start-up scripts are not spread over several runs.
    if (!Com_IsInitialized()) return;
    if (Cmd_ArgCount() < 2) {
        wait_count = 1;
        return;
    }
    int n = int_argument(Cmd_Arg(1));
    // Zero, a negative number or text that is no number cancels the wait.
    wait_count = n > 0 ? n : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The command buffer

void Cbuf_Init() {
    buffer_clear(cmd_text);
    buffer_clear(defer_text);
    wait_count = 0;
}

// Appends the text exactly as given, without a newline. Pieces from several calls can therefore
// form one line, and a single remote piece makes that whole line remote. Text that does not fit is
// dropped as a whole.
void Cbuf_AddTextFrom(const char* text, cmd_origin origin) {
    if (!text || !*text) return;
    size_t length = strlen(text);
    if (length + cmd_text.length >= CBUF_SIZE) {
        Com_Print("Cbuf_AddText: overflow\n");
        return;
    }
    buffer_append(cmd_text, text, nullptr, (int)length, origin);
}

// Puts text in front of the buffer and ends it with a newline, so it cannot run together with the
// waiting line. When several pieces are inserted, the last one inserted runs first.
void Cbuf_InsertTextFrom(const char* text, cmd_origin origin) {
    if (!text) return;
    size_t length = strlen(text);
    if (length + 1 + cmd_text.length >= CBUF_SIZE) {
        Com_Print("Cbuf_InsertText overflowed\n");
        return;
    }
    buffer_prepend_line(cmd_text, text, nullptr, (int)length, origin);
}

// The plain forms take the origin of the running line, so whatever a handler queues carries the
// mark of the text that caused it.
void Cbuf_AddText(const char* text) { Cbuf_AddTextFrom(text, queue_origin); }
void Cbuf_InsertText(const char* text) { Cbuf_InsertTextFrom(text, queue_origin); }

// WHEN_NOW skips the buffer and runs the line before returning, which replaces the argument state
// of a handler that calls it. The other two only queue text.
void Cbuf_ExecuteText(int when, const char* text) {
    switch (when) {
    case WHEN_NOW: Cmd_ExecuteLine(text); break;
    case WHEN_INSERT: Cbuf_InsertText(text); break;
    case WHEN_APPEND: Cbuf_AddText(text); break;
    default: Com_Error(ERROR_FATAL, "Cbuf_ExecuteText: bad exec_when");
    }
}

// Takes one line at a time off the front and runs it until the buffer is empty or a wait is due.
// Commands may add or insert text while this runs, so the position and length are read again for
// each line.
void Cbuf_Execute() {
    alias_expansions = 0;
    exec_count = 0;
    // The line is copied out because running it can insert text, which may move the buffer under
    // any pointer into it.
    char line[MAX_CMD_LINE];
    while (cmd_text.length > 0) {
        // `wait 2` ends the present run and the next one, and the rest of the text continues in
        // the run after that. The count goes down only while text is pending.
        if (wait_count > 0) {
            wait_count--;
            break;
        }
        const char* text = cmd_text.text + cmd_text.start;
        const uint8_t* origins = cmd_text.origin + cmd_text.start;
        int length = cmd_text.length;
        int quotes = 0, end = 0;
        uint8_t origin = ORIGIN_LOCAL;
        for (; end < length; end++) {
            char c = text[end];
            if (c == '"') quotes++;
            // A semicolon splits only outside quotes, which means after an even number of them. A
            // newline ends the line even inside quotes, and the quote count starts again at zero.
            if (c == '\n' || (c == ';' && !(quotes & 1))) break;
            // Merging the marks with OR, and the test for nonzero below, need ORIGIN_LOCAL to be
            // zero.
            origin |= origins[end];
        }
        // An over-long line is dropped whole: cutting it would run the rest
        // of its text (possibly the inside of a quoted argument) as a command.
        bool too_long = end >= MAX_CMD_LINE;
        if (!too_long) {
            memcpy(line, text, end);
            line[end] = 0;
        }
        // The separator is consumed with its line. Text that ends without one still runs as a last
        // line.
        int consumed = end < length ? end + 1 : end;
        cmd_text.start += consumed;
        cmd_text.length -= consumed;
        // An emptied buffer starts over at the front, which gives the next append the whole array
        // without a move.
        if (!cmd_text.length) cmd_text.start = 0;
        if (too_long) {
            Com_Print("Cbuf_Execute: Line exceeded %i chars, discarded.\n", MAX_CMD_LINE);
            continue;
        }
        Cmd_ExecuteLineFrom(line, origin ? ORIGIN_REMOTE : ORIGIN_LOCAL);
    }
}

void Cbuf_AddTextToDefer(const char* text) { defer_append(text, queue_origin); }

// Replaces what was deferred before with all pending text, origins included. No size check is
// needed, since both buffers have the same capacity.
void Cbuf_MoveToDefer() {
    memcpy(defer_text.text, cmd_text.text + cmd_text.start, cmd_text.length);
    memcpy(defer_text.origin, cmd_text.origin + cmd_text.start, cmd_text.length);
    defer_text.start = 0;
    defer_text.length = cmd_text.length;
    buffer_clear(cmd_text);
}

// Puts the deferred text in front of the pending text as one block and keeps the mark of each
// byte. The deferred buffer is emptied even when the text did not fit, so it is not tried again.
void Cbuf_ReplayDefer() {
    if (!defer_text.length) return;
    if (defer_text.length + 1 + cmd_text.length >= CBUF_SIZE) {
        Com_Print("Cbuf_InsertText overflowed\n");
    } else {
        buffer_prepend_line(cmd_text, defer_text.text + defer_text.start, defer_text.origin + defer_text.start,
                            defer_text.length, ORIGIN_LOCAL);
    }
    buffer_clear(defer_text);
}

// Queues a `set` line for each `+set name value` among the program arguments, in the order given.
// With `consume` the three arguments are cleared, because Cbuf_AddPlusArgs reads the same
// arguments and would queue them again.
void Cbuf_AddSetArgs(bool consume) {
    int argc = Com_ArgCount();
    for (int i = 1; i < argc; i++) {
        if (strcmp(Com_Arg(i), "+set")) continue;
        const char* name = Com_Arg(i + 1);
        const char* value = Com_Arg(i + 2);
        // The 7 covers `set ` with its blank, the blank between name and value, the newline and
        // the terminator.
        size_t size = strlen(name) + strlen(value) + 7;
        char* line = static_cast<char*>(Z_TagMalloc(size, TAG_TEMP));
        Com_FormatBuf(line, size, "set %s %s\n", name, value);
        Cbuf_AddText(line);
        Z_Free(line);
        if (consume)
            for (int k = i; k < i + 3; k++) Com_ClearArg(k);
        // Together with the loop's own step this skips the name and the value, so a value that is
        // itself `+set` does not start a new pair.
        i += 2;
    }
}

bool Cbuf_AddPlusArgs() {
    int argc = Com_ArgCount();
    if (argc <= 1) return false;
    // One byte for the terminator, and for each argument its length plus one for the blank before
    // the next.
    size_t size = 1;
    for (int i = 1; i < argc; i++) size += strlen(Com_Arg(i)) + 1;
    char* joined = static_cast<char*>(Z_TagMalloc(size, TAG_TEMP));
    joined[0] = 0;
    for (int i = 1; i < argc; i++) {
        if (i > 1) Com_StrCat(joined, " ", size);
        Com_StrCat(joined, Com_Arg(i), size);
    }
    // Each "+" starts a command that runs to the next "+"; the commands
    // replace the joined text in place (a newline takes the place of a "+").
    char* out = joined;
    // Text before the first `+` is dropped. `+map a +say hi` becomes `map a `, a newline, `say hi`
    // and a newline. The output never gets ahead of the input: the first `+` writes nothing, which
    // leaves the byte that the final newline needs.
    bool in_command = false;
    for (const char* p = joined; *p; p++) {
        if (*p == '+') {
            if (in_command) *out++ = '\n';
            in_command = true;
        } else if (in_command) {
            *out++ = *p;
        }
    }
    if (in_command) *out++ = '\n';
    *out = 0;
    // Read before the block is freed. It is false when no argument held a `+`.
    bool queued = joined[0] != 0;
    Cbuf_AddText(joined);
    Z_Free(joined);
    return queued;
}

int Cbuf_PendingLength() { return cmd_text.length; }

// ---------------------------------------------------------------------------
// Registration

unsigned Com_HashName(const char* name) {
    uint32_t h = 0;
    for (; *name; name++) {
        char c = *name;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        // Widening through signed char gives bytes above 127 the same value whether plain char is
        // signed or not on the platform.
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h + (h >> 5);
}

void Cmd_Init() {
    Cmd_AddCommand("if", Cmd_If_f);
    Cmd_AddCommand("trigger", Cmd_Trigger_f);
    Cmd_AddCommand("untrigger", Cmd_Untrigger_f);
    Cmd_AddCommand("macrolist", Cmd_Macrolist_f);
    Cmd_AddCommand("cmdlist", Cmd_List_f);
    Cmd_AddCommand("exec", Cmd_Exec_f);
    Cmd_AddCommand("alias", Cmd_Alias_f);
    Cmd_AddCommand("unalias", Cmd_Unalias_f);
    Cmd_AddCommand("aliaslist", Cmd_Aliaslist_f);
    Cmd_AddCommand("wait", Cmd_Wait_f);
}

// Frees the records through the full lists. The hash tables point at the same records, so they are
// only cleared, which has to happen before any further lookup.
void Cmd_Shutdown() {
    while (cmd_list) {
        cmd_record* next = cmd_list->next;
        Z_Free(cmd_list);
        cmd_list = next;
    }
    memset(cmd_hash, 0, sizeof cmd_hash);
    while (alias_list) {
        alias_record* next = alias_list->next;
        Z_Free(alias_list->value);
        Z_Free(alias_list);
        alias_list = next;
    }
    memset(alias_hash, 0, sizeof alias_hash);
    while (macro_list) {
        macro_record* next = macro_list->next;
        Z_Free(macro_list);
        macro_list = next;
    }
    while (trigger_list) {
        trigger_record* next = trigger_list->next;
        Z_Free(trigger_list);
        trigger_list = next;
    }
    while (remote_allowed) {
        remote_name* next = remote_allowed->next;
        Z_Free(remote_allowed->name);
        Z_Free(remote_allowed);
        remote_allowed = next;
    }
    Cbuf_Init();
    alias_expansions = 0;
    exec_origin = queue_origin = ORIGIN_LOCAL;
    cmd_argc = 0;
    cmd_args[0] = cmd_line[0] = args_from[0] = 0;
    line_tainted = alias_param_mode = expansion_tainted = false;
}

void Cmd_AddCommand(const char* name, cmd_handler handler) {
    // A clash with a cvar is only reported and the command is still added. Dispatch looks for
    // commands first, so the command then hides the cvar of that name.
    if (Cvar_Find(name)) Com_Print("Cmd_AddCommand: %s already defined as a var\n", name);
    if (find_command(name)) {
        Com_Print("Cmd_AddCommand: %s already defined\n", name);
        return;
    }
    auto* c = static_cast<cmd_record*>(Z_TagMalloc(sizeof(cmd_record), TAG_COMMANDS));
    c->name = name;
    c->handler = handler;
    c->next = cmd_list;
    cmd_list = c;
    unsigned bucket = Com_HashName(name) & (CMD_HASH_SIZE - 1);
    c->hash_next = cmd_hash[bucket];
    cmd_hash[bucket] = c;
}

void Cmd_RemoveCommand(const char* name) {
    cmd_record* c = find_command(name);
    if (!c) {
        Com_Print("Cmd_RemoveCommand: \"%s\" not added\n", name);
        return;
    }
    unsigned bucket = Com_HashName(name) & (CMD_HASH_SIZE - 1);
    for (cmd_record** link = &cmd_hash[bucket]; *link; link = &(*link)->hash_next)
        if (*link == c) {
            *link = c->hash_next;
            break;
        }
    for (cmd_record** link = &cmd_list; *link; link = &(*link)->next)
        if (*link == c) {
            *link = c->next;
            break;
        }
    Z_Free(c);
}

bool Cmd_Exists(const char* name) { return find_command(name) != nullptr; }

// Adds a name to the list of commands that remote lines may run. The name is copied, and it need
// not belong to a registered command yet. Names already listed in any letter case are ignored.
void Cmd_AllowRemote(const char* name) {
    if (!name || !*name || remote_may_run(name)) return;
    auto* r = static_cast<remote_name*>(Z_TagMalloc(sizeof(remote_name), TAG_COMMANDS));
    r->name = Z_CopyString(name, TAG_COMMANDS);
    r->next = remote_allowed;
    remote_allowed = r;
}

cmd_origin Cmd_CurrentOrigin() { return exec_origin; }
cmd_origin Cmd_QueueOrigin() { return queue_origin; }

// Keeps the name pointer and the callback without copying the name, so the string has to stay
// valid until Cmd_Shutdown. The first definition of a name wins.
void Cmd_AddMacro(const char* name, macro_value value) {
    for (macro_record* m = macro_list; m; m = m->next)
        if (!Com_StrCaseCmp(m->name, name)) {
            Com_Print("Cmd_AddMacro: %s already defined\n", name);
            return;
        }
    auto* m = static_cast<macro_record*>(Z_TagMalloc(sizeof(macro_record), TAG_MACROS));
    m->name = name;
    m->value = value;
    m->next = macro_list;
    macro_list = m;
}

// Asks the macro's callback to write its current value. The result lives in one shared buffer that
// the next call overwrites, and an unknown name gives an empty string. The last byte is set to
// zero in case the callback filled the buffer.
const char* Cmd_MacroValue(const char* name) {
    macro_buffer[0] = 0;
    for (macro_record* m = macro_list; m; m = m->next)
        if (!Com_StrCaseCmp(m->name, name)) {
            m->value(macro_buffer, sizeof macro_buffer);
            break;
        }
    macro_buffer[sizeof macro_buffer - 1] = 0;
    return macro_buffer;
}

// ---------------------------------------------------------------------------
// Expansion and tokenizing

const char* Cmd_MacroExpandString(const char* text) {
    expansion_tainted = false;
    if (!text) return nullptr;
    size_t length = strnlen(text, MAX_CMD_LINE);
    if (length >= MAX_CMD_LINE) {
        Com_Print("Cmd_MacroExpandString: Line exceeded %i chars, discarded.\n", MAX_CMD_LINE);
        return nullptr;
    }
    const char* line = text;
    int next_buffer = 0;
    int replacements = 0;
    bool in_quotes = false;
    bool tainted = false;
    char name[MAX_CMD_LINE];
    size_t i = 0;
    while (i < length) {
        char c = line[i];
        if (c == '"') {
            in_quotes = !in_quotes;
            i++;
            continue;
        }
        if (in_quotes || c != '$') {
            i++;
            continue;
        }
        size_t dollar = i;
        size_t s = i + 1;
        while (s < length && is_blank(line[s])) s++;
        // Blanks between the `$` and the name have been skipped, so `$ name` is read like `$name`.
        if (s >= length) break;  // nothing follows the dollar: the line stands as it is
        size_t name_start, name_end, after;
        if (line[s] == '{') {
            name_start = s + 1;
            // Accepts `${$name}` as another spelling of `${name}`.
            if (line[name_start] == '$') name_start++;
            name_end = name_start;
            while (name_end < length && !is_blank(line[name_end]) && line[name_end] != '}') name_end++;
            if (line[name_end] != '}') {  // unclosed: not a reference
                i = dollar + 1;
                continue;
            }
            after = name_end + 1;
        } else {
            name_start = s;
            name_end = s;
            while (name_end < length && !is_blank(line[name_end]) && line[name_end] != '$') name_end++;
            // A `$` right after the name closes the reference and is consumed, so `$name$text`
            // puts the value directly before `text`. A blank ends the name too but stays in the
            // line.
            after = line[name_end] == '$' ? name_end + 1 : name_end;
        }
        size_t name_length = name_end - name_start;
        memcpy(name, line + name_start, name_length);
        name[name_length] = 0;

        const char* value;
        bool rescan = false;
        // The arguments are still those of the line that called the alias. For `hi bob a b` and
        // the value `say $2- $1` the result is `say a b bob`. Any other reference is stepped over
        // and stays for the inserted line.
        if (alias_param_mode) {
            bool digit = name[0] >= '1' && name[0] <= '9';
            bool plain = name_length == 1, rest = name_length == 2 && name[1] == '-';
            if (!digit || !(plain || rest)) {
                i = dollar + 1;
                continue;
            }
            value = rest ? Cmd_ArgsFrom(name[0] - '0') : Cmd_Arg(name[0] - '0');
        } else {
            cvar_record* var = Cvar_Find(name);
            if (var && var->string[0]) {
                // Set before the private check, so a variable that is both remotely set and
                // private already hides itself.
                if (var->flags & CV_REMOTE_SET) tainted = true;
                if (private_hidden(var, tainted)) {
                    value = "";
                } else {
                    value = var->string;
                    rescan = true;
                }
            } else {
                // Reached for unknown variables and also for empty ones, so a macro can stand in
                // for a cvar of the same name that has no value. A name that is neither gives
                // empty text.
                value = Cmd_MacroValue(name);
            }
        }

        size_t value_length = strlen(value);
        size_t tail = length - after;
        // Checks the finished length before anything is written. In `say $a b` with `$a` as `xy`
        // the dollar is at 4, the value has 2 bytes and the tail 2, so the new line has 8 bytes.
        if (dollar + value_length + tail >= MAX_CMD_LINE) {
            Com_Print("Expanded line exceeded %i chars, discarded.\n", MAX_CMD_LINE);
            return nullptr;
        }
        char* out = expand_buffers[next_buffer];
        next_buffer ^= 1;
        memmove(out, line, dollar);  // `line` is never `out`: the buffers alternate
        memcpy(out + dollar, value, value_length);
        memcpy(out + dollar + value_length, line + after, tail);
        length = dollar + value_length + tail;
        out[length] = 0;
        line = out;
        if (++replacements == MAX_EXPANSIONS) {
            Com_Print("Macro expansion loop, discarded.\n");
            return nullptr;
        }
        // A cvar value is scanned again from its first byte, so references inside it are expanded
        // too. Macro and argument values are skipped, so a `$` in them stays plain text during
        // this pass.
        i = rescan ? dollar : dollar + value_length;
    }
    if (in_quotes) {
        Com_Print("Line has unmatched quote, discarded.\n");
        return nullptr;
    }
    expansion_tainted = tainted;
    return line;
}

// Splits one line into the argument state that the Cmd_Arg functions read. A line that is dropped
// leaves no arguments, which callers have to take as nothing to run. cmd_args and cmd_line are
// emptied before the text is read, so the text may not be one of those two buffers.
void Cmd_TokenizeString(const char* text, bool expand) {
    cmd_argc = 0;
    cmd_args[0] = 0;
    cmd_line[0] = 0;
    line_tainted = false;
    if (expand) {
        text = Cmd_MacroExpandString(text);
        if (!text) return;
        line_tainted = expansion_tainted;
    } else {
        if (!text) return;
        if (strnlen(text, MAX_CMD_LINE) >= MAX_CMD_LINE) {
            Com_Print("Cmd_TokenizeString: Line exceeded %i chars, discarded.\n", MAX_CMD_LINE);
            return;
        }
    }
    Com_StrCopy(cmd_line, text, sizeof cmd_line);

    // The text is below 1024 characters, so its tokens and their
    // terminators always fit the token store.
    char* store = token_store;
    const char* p = text;
    for (;;) {
        while (*p && *p != '\n' && is_blank(*p)) p++;
        if (!*p || *p == '\n') break;
        // Two slashes begin a comment only where a token would start; inside a word such as `a//b`
        // they are ordinary text.
        if (p[0] == '/' && p[1] == '/') break;
        // True once, when the scan stands at the start of the second token. The remainder is
        // copied before that token is parsed, so its quotes are still there.
        if (cmd_argc == 1) {
            // The argument string: the rest of this line, trailing blanks removed.
            size_t n = 0;
            while (p[n] && p[n] != '\n') n++;
            while (n > 0 && static_cast<unsigned char>(p[n - 1]) <= 32) n--;
            memcpy(cmd_args, p, n);
            cmd_args[n] = 0;
        }
        cmd_argv[cmd_argc++] = store;
        // A quoted token runs to the next quote, which is dropped, and may be empty. If the
        // closing quote is absent, the token ends with the text.
        if (*p == '"') {
            p++;
            while (*p && *p != '"') *store++ = *p++;
            *store++ = 0;
            if (!*p) break;
            p++;
        } else {
            while (!is_blank(*p)) *store++ = *p++;
            *store++ = 0;
        }
        if (cmd_argc == MAX_STRING_TOKENS) break;
    }
}

int Cmd_ArgCount() { return cmd_argc; }

// An index outside the line gives an empty string, so handlers can read optional arguments without
// checking the count.
const char* Cmd_Arg(int index) {
    if (index < 0 || index >= cmd_argc) return "";
    return cmd_argv[index];
}

const char* Cmd_Args() { return cmd_args; }

// Joins the tokens from `index` on with single spaces. The result is shared by all calls, and
// expanding a `$1-` reference also rewrites it, so a caller that needs it longer has to copy it.
const char* Cmd_ArgsFrom(int index) {
    args_from[0] = 0;
    for (int i = index < 0 ? 0 : index; i < cmd_argc; i++) {
        if (i > index) Com_StrCat(args_from, " ", sizeof args_from);
        Com_StrCat(args_from, cmd_argv[i], sizeof args_from);
    }
    return args_from;
}

// ---------------------------------------------------------------------------
// Dispatch

void Cmd_ExecuteLine(const char* text) { Cmd_ExecuteLineFrom(text, queue_origin); }

// Runs one line: expand and split it, then try commands, aliases, cvars and finally the client's
// forward hook. The first that knows the name ends the search. The scope puts the caller's origins
// back on each return.
void Cmd_ExecuteLineFrom(const char* text, cmd_origin origin) {
    origin_scope scope(origin);
    Cmd_TokenizeString(text, true);
    if (!cmd_argc) return;
    // The line keeps its own right to run, but text it queues from here on counts as remote, since
    // that text may contain the remotely set value.
    if (line_tainted) queue_origin = ORIGIN_REMOTE;

    const char* name = cmd_argv[0];
    if (cmd_record* c = find_command(name)) {
        if (!c->handler) {
            forward_line();
        } else if (exec_origin == ORIGIN_REMOTE && !remote_may_run(name)) {
            Com_Print("Remote command \"%s\" refused.\n", name);
        } else {
            c->handler();
        }
        return;
    }

    if (alias_record* a = find_alias(name)) {
        if (alias_expansions++ >= ALIAS_LOOP_COUNT) {
            Com_Print("ALIAS_LOOP_COUNT\n");
            return;
        }
        // The inserted text gets the stricter of the two marks: a local line that calls a remotely
        // defined alias queues remote text, and so does a remote line that calls a local alias.
        // Its commands are then checked one by one when they run.
        cmd_origin insert_origin = stricter(queue_origin, a->origin);
        if (!a->has_params) {
            // Inserting instead of running at once lets the alias hold several commands and a
            // `wait`, and keeps nested aliases from recursing on the stack.
            Cbuf_InsertTextFrom(a->value, insert_origin);
            return;
        }
        alias_param_mode = true;
        // Has to run before anything tokenizes another line, because the references read the
        // current arguments. A null result, for instance from an unmatched quote, inserts nothing.
        const char* expanded = Cmd_MacroExpandString(a->value);
        alias_param_mode = false;
        if (expanded) Cbuf_InsertTextFrom(expanded, insert_origin);
        return;
    }

    if (Cvar_Command()) return;

    if (Com_IsInitialized()) {
        forward_line();
        return;
    }
    // Start-up: the command may belong to a subsystem that is not up yet.
    if (!Com_StrCaseCmp(name, "vid_restart") || !Com_StrCaseCmp(name, "snd_restart")) return;
    // The text is deferred as it came, before expansion, so its references are read afresh, remote
    // marks included, when Cbuf_ReplayDefer brings it back.
    defer_append(text, exec_origin);
}

// ---------------------------------------------------------------------------
// Triggers, completion and the alias writer

void Cmd_CheckTriggers(const char* message) {
    if (!message) return;
    // Holds the longest possible command token, the newline and the terminator.
    char line[MAX_CMD_LINE + 1];
    for (trigger_record* t = trigger_list; t; t = t->next) {
        cmd_origin origin = stricter(queue_origin, t->origin);
        const char* match;
        {
            // A trigger from remote text may not see private values even
            // through its match.
            origin_scope scope(stricter(exec_origin, t->origin));
            // The match is expanded on each check, so a quoted `$name` in the definition follows
            // the variable's present value. The result may lie in the shared expansion buffers and
            // is used before the next trigger is expanded.
            match = Cmd_MacroExpandString(t->match);
        }
        if (!match || !Com_WildcardMatch(match, message)) continue;
        Com_FormatBuf(line, sizeof line, "%s\n", t->command);
        Cbuf_AddTextFrom(line, origin);
    }
}

// Reports each command that starts with `partial`, in any letter case, newest first. Empty input
// reports nothing instead of the full list. `report` must not remove commands, because the loop
// still needs the record after the call.
void Cmd_CompleteCommand(const char* partial, void (*report)(const char* name)) {
    if (!partial || !*partial) return;
    size_t n = strlen(partial);
    for (cmd_record* c = cmd_list; c; c = c->next)
        if (!Com_StrNCaseCmp(c->name, partial, n)) report(c->name);
}

void Cmd_CompleteAlias(const char* partial, void (*report)(const char* name)) {
    if (!partial || !*partial) return;
    size_t n = strlen(partial);
    for (alias_record* a = alias_list; a; a = a->next)
        if (!Com_StrNCaseCmp(a->name, partial, n)) report(a->name);
}

// Whether the name can be written without quotes and read back as one token. A blank or `;` would
// split it, a `$` would be expanded, and a leading `//` would turn it into a comment.
bool Cmd_SafeConfigName(const char* name) {
    if (!name || !*name || (name[0] == '/' && name[1] == '/')) return false;
    for (const char* p = name; *p; p++)
        if (is_blank(*p) || *p == '"' || *p == ';' || *p == '$') return false;
    return true;
}

// A value is written between quotes, where `;` and `$` are plain text. Only a quote or a newline
// would end it early.
bool Cmd_SafeConfigValue(const char* value) { return value && !strpbrk(value, "\"\n"); }

// Writes the locally defined aliases as `alias` lines that `exec` can read back. One that fails a
// check is named on the console and skipped, and the others are still written.
void Cmd_WriteAliases(FILE* file) {
    for (alias_record* a = alias_list; a; a = a->next) {
        if (a->origin == ORIGIN_REMOTE) {
            Com_Print("Cmd_WriteAliases: \"%s\" was defined by remote text, not saved\n", a->name);
            continue;
        }
        // "alias " name " \"" value "\"" must stay one line the buffer accepts.
        size_t line_length = 6 + strlen(a->name) + 2 + strlen(a->value) + 1;
        // The length limit is the one Cbuf_Execute applies, where a line of MAX_CMD_LINE
        // characters or more is dropped. The newline is not counted, as the buffer does not count
        // it either.
        if (!Cmd_SafeConfigName(a->name) || !Cmd_SafeConfigValue(a->value) || line_length >= MAX_CMD_LINE) {
            Com_Print("Cmd_WriteAliases: \"%s\" would not read back, not saved\n", a->name);
            continue;
        }
        fprintf(file, "alias %s \"%s\"\n", a->name, a->value);
    }
}
