// The command buffer and interpreter: lines, tokens, `$` expansion, aliases,
// macros, triggers, and where each line of text came from.
#pragma once

#include <cstdio>

constexpr int CBUF_SIZE = 65536;
constexpr int MAX_STRING_TOKENS = 80;
constexpr int MAX_MACRO_VALUE = 128;

enum exec_when : int { WHEN_NOW = 0, WHEN_INSERT = 1, WHEN_APPEND = 2 };

// Where a piece of command text came from. Local text (console, keys,
// scripts, the command line) may do anything; remote text (server stufftext,
// demos, connectionless packets) runs only what is allowed for it, never
// expands private variables and cannot set variables that name a library or
// a path.
enum cmd_origin : int { ORIGIN_LOCAL = 0, ORIGIN_REMOTE = 1 };

using cmd_handler = void (*)();
using macro_value = void (*)(char* buffer, int size);

void Cbuf_Init();
void Cbuf_AddText(const char* text);     // local origin
void Cbuf_InsertText(const char* text);  // local origin
void Cbuf_AddTextFrom(const char* text, cmd_origin origin);
void Cbuf_InsertTextFrom(const char* text, cmd_origin origin);
void Cbuf_ExecuteText(int when, const char* text);
void Cbuf_Execute();
void Cbuf_AddTextToDefer(const char* text);
void Cbuf_MoveToDefer();
void Cbuf_ReplayDefer();
void Cbuf_AddSetArgs(bool consume);
bool Cbuf_AddPlusArgs();

void Cmd_Init();
void Cmd_AddCommand(const char* name, cmd_handler handler);  // name is not copied
void Cmd_RemoveCommand(const char* name);
bool Cmd_Exists(const char* name);
void Cmd_AddMacro(const char* name, macro_value value);  // name is not copied
const char* Cmd_MacroValue(const char* name);
void Cmd_TokenizeString(const char* text, bool expand);
const char* Cmd_MacroExpandString(const char* text);  // null: line discarded
void Cmd_ExecuteLine(const char* text);
void Cmd_ExecuteLineFrom(const char* text, cmd_origin origin);
int Cmd_ArgCount();
const char* Cmd_Arg(int index);
const char* Cmd_Args();
const char* Cmd_ArgsFrom(int index);
// The origin of the line being executed; handlers and the variable setter
// consult it.
cmd_origin Cmd_CurrentOrigin();
// Commands that remote text may run; every other remote line is refused.
void Cmd_AllowRemote(const char* name);
void Cmd_CheckTriggers(const char* message);
void Cmd_CompleteCommand(const char* partial, void (*report)(const char* name));
void Cmd_CompleteAlias(const char* partial, void (*report)(const char* name));
void Cmd_WriteAliases(FILE* file);

// The shared name hash (commands, aliases, variables).
unsigned Com_HashName(const char* name);
