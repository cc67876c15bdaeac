// The client's connectionless handler (challenge, client_connect, print,
// info, cmd) fed arbitrary packets, in each state of the connection and
// from each kind of sender. The first input byte chooses the case; the rest
// is the packet after the -1 marker. No packet may raise an error.
//
// Seeds: text seeds in fuzz/seeds/cl_connectionless/ (a challenge with a
// protocol list, a client_connect with options, a status reply, a command
// packet, an info reply).
#include <cstdint>
#include <cstring>

#include "client/cl_local.h"
#include "fuzz/fuzz_setup.h"

namespace {

void setup() {
    fuzz_setup::make_game_tree();
    Com_RegisterVariables();
    NET_Init();
    Netchan_Init();
    R_InstallNull();
    S_InstallNull();
    SZ_Init(&net_message, new uint8_t[CL_NET_MESSAGE_BYTES + 1], CL_NET_MESSAGE_BYTES);
    cls.disable_servercount = -1;
    CL_InitLocal();
    Cvar_Set("rcon_password", "fuzzsecret");
}

netadr address(uint8_t last, uint16_t port) {
    netadr a{};
    a.type = NA_IP;
    a.ip[0] = 127, a.ip[3] = last;
    a.port = port;
    return a;
}

// The state the packet meets: 0 disconnected, 1 connecting (a connect sent
// to 127.0.0.2:27910), 2 loading on a protocol-34 channel to it, 3 the same
// in the game under protocol 35.
void enter_state(int state) {
    CL_Disconnect();
    Cbuf_Init();
    if (state == 0) return;
    Com_StrCopy(cls.servername, "127.0.0.2:27910", sizeof cls.servername);
    cls.state = ca_connecting;
    cls.serverProtocol = state == 3 ? 35 : 34;
    CL_SendConnectPacket(cls.serverProtocol);  // no socket: nothing leaves
    if (state == 1) return;
    Netchan_Setup(NS_CLIENT, &cls.netchan, address(2, 0x1e6c), cls.serverProtocol, cls.kport);
    cls.state = state == 3 ? ca_active : ca_connected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size < 1 || size > CL_NET_MESSAGE_BYTES - 4) return 0;
    enter_state(data[0] & 3);
    // The sender: the server, a stranger, this machine's 127.0.0.1, the
    // loopback queue.
    netadr from;
    switch ((data[0] >> 2) & 3) {
        case 0:
            from = address(2, 0x1e6c);
            break;
        case 1:
            from = address(3, 0x1e6c);
            break;
        case 2:
            from = address(1, 0x1234);
            break;
        default:
            from = netadr{};
            from.type = NA_LOOPBACK;
            break;
    }
    memset(net_message.data, 0xff, 4);
    memcpy(net_message.data + 4, data + 1, size - 1);
    net_message.cursize = static_cast<int>(size + 3);
    net_message.readcount = 0;
    try {
        CL_ConnectionlessPacket(from, &net_message);
    } catch (const com_abort&) {
        __builtin_trap();  // no packet may raise an error
    }
    // Only the loopback queue may have put console text in the buffer.
    if (from.type != NA_LOOPBACK) fuzz_setup::check(Cbuf_PendingLength() == 0);
    // Nothing received may leave the connection in a state without a
    // channel behind it.
    if (cls.state >= ca_connected) fuzz_setup::check(cls.netchan.message.data != nullptr);
    return 0;
}
