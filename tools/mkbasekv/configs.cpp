// Configuration scripts: default.cfg, which every start-up runs (the key
// bindings a player expects and what a dedicated server does when it is
// given no "+" commands), and public.cfg, the settings for a server open to
// anyone, which an operator runs with "+exec public.cfg".
#include "mkbasekv.h"

#include <string_view>

namespace {

constexpr std::string_view DEFAULT_CFG = R"(// default.cfg: what every start-up begins with. skeldaconfig.cfg (the
// player's own settings) and autoexec.cfg run after it and win.

// ---- Keys ----
// The console key (`) and ESCAPE (the menu) need no binding: the key
// system handles them itself. A dedicated server has no keys and passes
// these lines over without a word.
unbindall
bind w +forward
bind s +back
bind a +moveleft
bind d +moveright
bind UPARROW +forward
bind DOWNARROW +back
bind LEFTARROW +left
bind RIGHTARROW +right
bind SPACE +moveup
bind c +movedown
bind SHIFT +speed
bind ALT +strafe
bind CTRL +attack
bind MOUSE1 +attack
bind MOUSE2 +moveup
bind MWHEELUP weapnext
bind MWHEELDOWN weapprev
bind 1 "use rifle"
bind 2 "use launcher"
bind TAB score
bind F1 "cmd help"
bind t messagemode
bind y messagemode2
bind PAUSE pause
bind F12 screenshot

// ---- Server ----
// A dedicated server started without "+" commands runs dedicated_start: a
// deathmatch on the sample arena. Start another map with "+map <name>";
// for a server open to anyone, "+exec public.cfg +map <name>".
alias dedicated_start "map arena"
)";

constexpr std::string_view PUBLIC_CFG = R"(// public.cfg: settings for a server open to anyone on the internet.
//   tarnex2-ded +exec public.cfg +map arena
// Run it before the map starts; set your own hostname and rcon_password
// after it (or in autoexec.cfg).

// Moves may cover no more time than has passed (plus half a second for
// network jitter): no speeding by claiming long moves or lost packets.
set sv_enforcetime 1

// A player that stops answering frees its slot after a minute.
set timeout 60

// ---- Limits on connectionless replies, rcon and connect attempts, and chat
// floods: one line for each of their variables goes here (sv_oob_rate...).
// MERGE: the lead fills in the names when the server's rate limits land.
)";

kv_bytes Text(std::string_view text) { return kv_bytes(text.begin(), text.end()); }

}  // namespace

void Configs_Generate(kv_output& out) {
    KV_AddFile(out, "default.cfg", Text(DEFAULT_CFG));
    KV_AddFile(out, "public.cfg", Text(PUBLIC_CFG));
}
