// Configuration scripts: default.cfg, which every start-up runs (the key
// bindings a player expects and what a dedicated server does when it is
// given no "+" commands), and public.cfg, the settings for a server open to
// anyone, which an operator runs with "+exec public.cfg".
#include "mkbasekv.h"

#include <string_view>

namespace {

// Holds two scripts as raw string literals and adds their exact bytes to the output set. main
// later runs Check_Set over them, so an edit must keep to Check_CFG's rules: printable ASCII,
// closed double quotes on each line, even in comments, and no ';' after a "//". The text starts
// directly after the opening parenthesis, and the closing one sits on its own line so that the
// script ends with a newline. A parenthesis followed by a double quote would end the literal
// early.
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
// deathmatch on the sample arena. Start another map with "+map <name>", or
// for a server open to anyone with "+exec public.cfg +map <name>".
alias dedicated_start "map arena"
)";

// Check_CFG looks at the form of the lines only, so a misspelt setting or a bad value here does
// not stop the build.
constexpr std::string_view PUBLIC_CFG = R"(// public.cfg: settings for a server open to anyone on the internet.
//   tarnex2-ded +exec public.cfg +map arena
// Run it before the map starts. Set your own hostname and rcon_password
// after it (or in autoexec.cfg).

// Moves may cover no more time than has passed (plus half a second for
// network jitter): no speeding by claiming long moves or lost packets.
set sv_enforcetime 1

// A player that stops answering frees its slot after a minute.
set timeout 60

// ---- Limits on connectionless replies, rcon and connect attempts ----
// Requests a second one address may make (ping, status, info, getchallenge,
// connect), how many may come at once, and replies a second to everyone.
set sv_query_rate 8
set sv_query_burst 16
set sv_query_total 500
// A wrong rcon password makes its address wait 1 second, doubling with each
// further one up to a minute. At most 5 wrong passwords a second are looked at.
set sv_rcon_delay 1
set sv_rcon_maxdelay 60
set sv_rcon_total 5
// A challenge is good for 5 seconds and one connect.
set sv_challenge_time 5

// ---- Chat floods (the sample game's own limit) ----
// A player may say 4 lines at once and 4 more every 4 seconds. One line more
// silences them for 10 seconds.
set flood_msgs 4
set flood_persecond 4
set flood_waitdelay 10
)";

// The view's length leaves out the literal's final NUL. Copying that too would make Check_CFG
// refuse the script, which must end with a newline.
kv_bytes Text(std::string_view text) { return kv_bytes(text.begin(), text.end()); }

}  // namespace

void Configs_Generate(kv_output& out) {
    // The order of the two calls does not affect the pack, as Pack_Build sorts members by name.
    KV_AddFile(out, "default.cfg", Text(DEFAULT_CFG));
    KV_AddFile(out, "public.cfg", Text(PUBLIC_CFG));
}
