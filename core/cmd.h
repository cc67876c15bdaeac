// The command buffer and interpreter: lines, tokens, `$` expansion, aliases,
// macros, triggers, and where each line of text came from.
#pragma once

#include <cstdio>

constexpr int CBUF_SIZE = 65536;       // bytes the command buffer (and the deferred buffer) hold
constexpr int MAX_STRING_TOKENS = 80;  // words of one line; later words are dropped
constexpr int MAX_MACRO_VALUE = 128;   // a macro's value, terminator included
constexpr int MAX_CMD_LINE = 1024;  // a line, an expansion or an argument string holds 1023 characters
constexpr int MAX_ALIAS_NAME = 32;  // alias names hold at most 31 characters

// Cbuf_ExecuteText: run at once, run before the buffered text, run after it.
enum exec_when : int { WHEN_NOW = 0, WHEN_INSERT = 1, WHEN_APPEND = 2 };

// Where a piece of command text came from. Local text (console, keys,
// scripts, the command line) may do anything; remote text (server stufftext,
// demos, connectionless packets) runs only the commands allowed for it (plus
// forwarding to the server), never expands private variables (they expand to
// nothing) and cannot set variables that are local-only, write protected or
// read only.
//
// Remote text stays remote when it runs later: every byte in the command
// buffer carries its origin, text queued while a remote line runs (aliases,
// `if`, `exec`, anything a handler queues with Cbuf_AddText/InsertText) is
// remote, an alias or trigger defined by remote text runs as remote however
// it is invoked, and a line that expands a variable whose value was set by
// remote text queues only remote text.
enum cmd_origin : int { ORIGIN_LOCAL = 0, ORIGIN_REMOTE = 1 };

// A command's handler reads its words through Cmd_ArgCount and Cmd_Arg.
using cmd_handler = void (*)();
// A macro writes its current value into buffer (size bytes).
using macro_value = void (*)(char* buffer, int size);

// ---- the command buffer ----
// Empties the command buffer and the deferred buffer and ends any wait.
void Cbuf_Init();
// Appends or inserts with the origin of text the running line queues (local
// when nothing runs).
void Cbuf_AddText(const char* text);
void Cbuf_InsertText(const char* text);
// Appends or inserts with an explicit origin: stufftext, demos and
// connectionless packets use ORIGIN_REMOTE. Adding appends the text as it
// is (the caller ends its lines); inserting puts the text and a newline in
// front of the buffer, so it runs next. Text that does not fit is dropped
// whole with a message; null (and, for adding, empty) text is ignored.
void Cbuf_AddTextFrom(const char* text, cmd_origin origin);
void Cbuf_InsertTextFrom(const char* text, cmd_origin origin);
// WHEN_NOW executes the text as one line at once, WHEN_INSERT and
// WHEN_APPEND queue it as Cbuf_InsertText and Cbuf_AddText do; any other
// value is a fatal error.
void Cbuf_ExecuteText(int when, const char* text);
// Runs buffered lines until the buffer is empty or `wait` stops it (the
// rest runs on the next call). A line ends at a newline or at a ';' outside
// quotes; a line of MAX_CMD_LINE characters or more is discarded whole with
// a message; a line holding any remote byte runs as remote.
void Cbuf_Execute();
// The deferred buffer: lines that cannot run yet. During start-up a line
// that names nothing known is deferred by the interpreter itself.
// Appends text and a newline with the origin of text the running line
// queues; text that does not fit is dropped with a message.
void Cbuf_AddTextToDefer(const char* text);
// Moves everything in the command buffer, origins kept, into the deferred
// buffer (replacing what it held) and leaves the command buffer empty.
void Cbuf_MoveToDefer();
// Puts the deferred text, origins kept, in front of the command buffer and
// empties the deferred buffer; when it does not fit it is dropped with a
// message.
void Cbuf_ReplayDefer();
// Queues "set <name> <value>" for each "+set <name> <value>" among the
// program arguments; `consume` also clears those three arguments.
void Cbuf_AddSetArgs(bool consume);
// Joins the program arguments with spaces and queues the text after each
// '+' up to the next one as a line. True when anything was queued.
bool Cbuf_AddPlusArgs();
// Bytes waiting in the command buffer (for tests and the console).
int Cbuf_PendingLength();

// ---- commands and macros ----
// Registers the built-in commands: if, trigger, untrigger, macrolist,
// cmdlist, exec, alias, unalias, aliaslist and wait.
void Cmd_Init();
// Removes every command, alias, macro, trigger and remote permission and
// empties both buffers and the argument state: the interpreter as the process
// starts, before Cmd_Init. Com_Shutdown runs it (tests between cases).
void Cmd_Shutdown();
// Registers a command (names compare without regard to ASCII case). The name
// is not copied and must outlive the registration. A name already
// registered is refused with a message; a variable of the same name only
// draws a message. A null handler forwards the line to the server.
void Cmd_AddCommand(const char* name, cmd_handler handler);
// Unregisters a command; a message when it was not registered.
void Cmd_RemoveCommand(const char* name);
bool Cmd_Exists(const char* name);
// Registers a macro: `$name` expands to what `value` writes when no variable
// of that name has a non-empty value. The name is not copied; a name
// already registered is refused with a message.
void Cmd_AddMacro(const char* name, macro_value value);
// The macro's current value ("" for an unknown name), in one static buffer
// that the next call overwrites.
const char* Cmd_MacroValue(const char* name);

// ---- lines and words ----
// Splits the first line of text into words for Cmd_ArgCount and Cmd_Arg:
// blanks (bytes up to 32 and from 128) separate, "quoted text" is one word,
// "//" ends the line, at most MAX_STRING_TOKENS words. `expand` first runs
// Cmd_MacroExpandString. A line that is discarded (too long, or refused by
// the expansion) gives no words.
void Cmd_TokenizeString(const char* text, bool expand);
// Replaces every `$name`, `${name}` and `$name$` outside quotes by the
// variable's value (expanded again in turn) or the macro's value; a private
// variable expands to nothing for remote text or a line already holding a
// remotely set value. Returns text itself when nothing was replaced, else
// one of two internal buffers that later expansions reuse. Null with a
// message when the line or its expansion reaches MAX_CMD_LINE characters,
// at the 100th replacement (a loop), or when a quote is left open.
const char* Cmd_MacroExpandString(const char* text);
// Expands and tokenizes the line and runs it: a command's handler (remote
// text only for commands allowed to it), else an alias (its text inserted
// in front of the buffer, with $1..$9 and $1-..$9- replaced by the line's
// words when it uses them; at most 15 aliases per Cbuf_Execute), else a
// variable (Cvar_Command), else the line goes to the server ("Unknown
// command" when there is none). Before start-up has finished such a line is
// deferred instead (vid_restart and snd_restart are dropped).
// Cmd_ExecuteLine runs with the origin of text queued by the running line
// (local when nothing runs).
void Cmd_ExecuteLine(const char* text);
void Cmd_ExecuteLineFrom(const char* text, cmd_origin origin);
// The words of the last tokenized line: their count, word `index` ("" when
// out of range), the text after the first word to the end of the line
// (quotes kept, trailing blanks removed), and the words from `index` on
// joined by single spaces (one static buffer that the next call overwrites).
int Cmd_ArgCount();
const char* Cmd_Arg(int index);
const char* Cmd_Args();
const char* Cmd_ArgsFrom(int index);
// The origin of the line being executed; handlers and the variable setter
// consult it.
cmd_origin Cmd_CurrentOrigin();
// The origin of text the running line queues or executes: remote also when
// the line expanded a value that remote text had set.
cmd_origin Cmd_QueueOrigin();
// Commands that remote text may run; every other remote line naming a
// command with a handler is refused ("Remote command \"%s\" refused.").
// The name is copied and need not be registered yet. Built-ins that are safe
// for remote text because everything they queue stays remote: `wait`, `if`,
// `alias`, `exec`, `trigger`; none is allowed until a caller says so.
void Cmd_AllowRemote(const char* name);
// Queues the command of every trigger whose match text (expanded first) fits
// `message` as a wildcard pattern; each runs with the stricter of the
// running line's queue origin and the trigger's own.
void Cmd_CheckTriggers(const char* message);
// Reports every command or alias whose name starts with `partial` (ASCII
// case ignored), newest first; nothing for an empty partial.
void Cmd_CompleteCommand(const char* partial, void (*report)(const char* name));
void Cmd_CompleteAlias(const char* partial, void (*report)(const char* name));
// One line "alias %s \"%s\"\n" per alias, newest first. Aliases whose name or
// value would not read back as written (a double quote or newline in the
// value, a name that is empty or holds blanks, ';', '"' or '$', a line over
// 1023 characters) and aliases defined by remote text are skipped with a
// message.
void Cmd_WriteAliases(FILE* file);
// Whether an argument (name or quoted value) survives a round trip through a
// written configuration line; shared by the alias, variable and binding
// writers. A name must be non-empty, not start with "//" and hold no blank,
// '"', ';' or '$'; a value must not be null and hold no '"' or newline.
bool Cmd_SafeConfigName(const char* name);
bool Cmd_SafeConfigValue(const char* value);

// The shared name hash (commands, aliases, variables): "A".."Z" lowered,
// h = h * 33 + c over signed bytes, result h + (h >> 5).
unsigned Com_HashName(const char* name);
