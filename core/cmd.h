// The command buffer and interpreter: lines, tokens, `$` expansion, aliases,
// macros, triggers, and where each line of text came from.
#pragma once

#include <cstdio>

constexpr int CBUF_SIZE = 65536;
constexpr int MAX_STRING_TOKENS = 80;
constexpr int MAX_MACRO_VALUE = 128;
constexpr int MAX_CMD_LINE = 1024;  // a line, an expansion or an argument string holds 1023 characters
constexpr int MAX_ALIAS_NAME = 32;  // alias names hold at most 31 characters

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

using cmd_handler = void (*)();
using macro_value = void (*)(char* buffer, int size);

void Cbuf_Init();
// Append or insert with the origin of the line being executed (local when
// nothing runs).
void Cbuf_AddText(const char* text);
void Cbuf_InsertText(const char* text);
// Append or insert with an explicit origin: stufftext, demos and
// connectionless packets use ORIGIN_REMOTE.
void Cbuf_AddTextFrom(const char* text, cmd_origin origin);
void Cbuf_InsertTextFrom(const char* text, cmd_origin origin);
void Cbuf_ExecuteText(int when, const char* text);
void Cbuf_Execute();
void Cbuf_AddTextToDefer(const char* text);
void Cbuf_MoveToDefer();
void Cbuf_ReplayDefer();
void Cbuf_AddSetArgs(bool consume);
bool Cbuf_AddPlusArgs();
// Bytes waiting in the command buffer (for tests and the console).
int Cbuf_PendingLength();

void Cmd_Init();
// Removes every command, alias, macro, trigger and remote permission and
// empties both buffers and the argument state: the interpreter as the process
// starts, before Cmd_Init. Com_Shutdown runs it (tests between cases).
void Cmd_Shutdown();
void Cmd_AddCommand(const char* name, cmd_handler handler);  // name is not copied
void Cmd_RemoveCommand(const char* name);
bool Cmd_Exists(const char* name);
void Cmd_AddMacro(const char* name, macro_value value);  // name is not copied
const char* Cmd_MacroValue(const char* name);
void Cmd_TokenizeString(const char* text, bool expand);
const char* Cmd_MacroExpandString(const char* text);  // null: line discarded
// Executes with the origin of text queued by the running line (local when
// nothing runs).
void Cmd_ExecuteLine(const char* text);
void Cmd_ExecuteLineFrom(const char* text, cmd_origin origin);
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
void Cmd_CheckTriggers(const char* message);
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
// writers.
bool Cmd_SafeConfigName(const char* name);
bool Cmd_SafeConfigValue(const char* value);

// The shared name hash (commands, aliases, variables).
unsigned Com_HashName(const char* name);
