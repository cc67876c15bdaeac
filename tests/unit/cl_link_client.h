// The client half of the link to the in-process server (cl_server_link.h):
// the client under test set up to speak for the server's player, snapshots
// parsed as they would arrive, and packet frames driven by hand.
#pragma once

#include <gtest/gtest.h>

#include "tests/unit/cl_server_link.h"
#include "tests/unit/cl_test_util.h"

namespace cl_test {

// A connected protocol-34 client for the link's player: it goes on with the
// scripted client's sequence numbers, knows the level's baselines, map and
// movement parameters.
inline void start_link_client(server_link& link) {
    fresh_client(ca_connected, PROTOCOL_VERSION_DEFAULT);
    cls.netchan.outgoing_sequence = link.next_sequence();
    cl.playernum = 0;
    Com_StrCopy(cl.configstrings[CS_MODELS + 1], link.world_model(), MAX_CONFIGSTRING_CHARS);
    for (int n = 0; n < MAX_EDICTS; n++) cl_entities[n].baseline = link.baselines()[n];
    cl.movement_params = link.movement_params();
}

// One server frame; its snapshot parsed by the client after the channel
// took in the acknowledgement the packet carries.
inline void link_snapshot(server_link& link) {
    uint32_t acknowledged = 0;
    std::vector<uint8_t> bytes = link.snapshot(&acknowledged);
    message m;
    SZ_Write(&m.buf, bytes.data(), static_cast<int>(bytes.size()));
    m.rewind();
    cls.netchan.incoming_acknowledged = acknowledged;
    CL_ParseFrame(&m.buf, 0);
    EXPECT_EQ(m.buf.readcount, m.buf.cursize);
}

// One executed packet frame of the client: msec of input time, the command
// finished and sent.
inline void client_frame(int msec) {
    sys_frame_time += static_cast<unsigned>(msec);
    cls.realtime += msec;
    cls.frametime = msec * 0.001f;
    CL_RefreshCmd(msec);
    CL_SendCmd();
}

}  // namespace cl_test
