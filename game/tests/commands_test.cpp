// Chat, gestures, the scoreboard and the operator's commands.
#include "game/tests/fake_engine.h"

namespace {

// A team is the first part of the skin, so Ann and Cid, both male, are together and Bob is alone.
class chat_fixture : public game_fixture {
protected:
    void Three_Players() {
        Start(3, true, test_map_entities);
        Join(0, "Ann", "male/grunt");
        Join(1, "Bob", "female/ranger");
        Join(2, "Cid", "male/scout");
        engine.client_prints.clear();
    }
    // Gives the slots that were sent exactly this chat line, in the order of sending. Slot 0 is
    // entity 1, so one is taken off. Expected lists must therefore be in slot order.
    std::vector<int> Receivers(const std::string& line) {
        std::vector<int> who;
        for (const fake_client_print& p : engine.client_prints)
            if (p.level == PRINT_CHAT && p.text == line) who.push_back(p.entity - 1);
        return who;
    }
};

struct chat_case {
    std::vector<std::string> words;
    std::string line;
    std::vector<int> receivers;
};

TEST_F(chat_fixture, SayReachesEveryoneAndSayTeamOnlyTheTeam) {
    // The quotes around the whole text are removed, even when they arrive in different words. The
    // last row sends 300 letters and 150 are kept.
    const chat_case cases[] = {
        {{"say", "\"hello", "there\""}, "Ann: hello there\n", {0, 1, 2}},
        {{"say", "hi"}, "Ann: hi\n", {0, 1, 2}},
        {{"say_team", "regroup"}, "(Ann): regroup\n", {0, 2}},
        {{"say", std::string(300, 'z')}, "Ann: " + std::string(150, 'z') + "\n", {0, 1, 2}},
    };
    Three_Players();
    for (const chat_case& c : cases) {
        engine.client_prints.clear();
        Client_Command(0, c.words);
        EXPECT_EQ(Receivers(c.line), c.receivers) << c.line;
        // This counts prints of any level, so a stray message to someone outside the list fails
        // too.
        EXPECT_EQ(engine.client_prints.size(), c.receivers.size());
    }
    engine.client_prints.clear();
    Client_Command(0, {"say"});  // nothing to say
    EXPECT_TRUE(engine.client_prints.empty());
}

TEST_F(chat_fixture, WaveGesturesOnlyWhenIdleAndAlive) {
    Three_Players();
    Teleport(0, 0, 0, 24);
    // The command runs the movement, which finds the ground; until then the player would count as
    // being in the air.
    Think(0, 0, 0);  // on the ground now
    Frames(1);
    ASSERT_EQ(Client(0)->anim_priority, 0);
    Client_Command(0, {"wave", "2"});
    EXPECT_EQ(Client(0)->anim_priority, 1);
    EXPECT_EQ(Client(0)->anim_frame, 0);
    Frames(1);
    EXPECT_EQ(Client(0)->anim_frame, 1);
    Client_Command(0, {"wave", "2"});  // the gesture runs on
    // The frame would be back at 0 if the second wave had started the gesture over.
    EXPECT_EQ(Client(0)->anim_frame, 1);
    Frames(4);
    EXPECT_EQ(Client(0)->anim_priority, 0);  // back to standing
    Client_Command(0, {"wave", "99"});       // out of range: the first gesture
    EXPECT_EQ(Client(0)->anim_priority, 1);
    Client_Command(1, {"kill"});
    Client_Command(1, {"wave", "1"});
    EXPECT_EQ(Client(1)->anim_priority, 3);  // still dying
    // Ann waved three times, and the one that did not restart the gesture is counted as well.
    EXPECT_EQ(Client(0)->wave_count, 3u);
    EXPECT_TRUE(engine.client_prints.empty() || engine.client_prints.back().text.find("wave") == std::string::npos);
}

TEST_F(chat_fixture, ScoreboardIsSortedByFrags) {
    Three_Players();
    Client(0)->frags = 3;
    Client(1)->frags = 5;
    Client(2)->frags = -1;
    engine.messages.clear();
    Client_Command(0, {"score"});
    ASSERT_EQ(engine.messages.size(), 1u);
    const fake_message& m = engine.messages[0];
    EXPECT_EQ(m.target, 1);
    EXPECT_EQ(m.reliable, 1);
    message_reader r{m.bytes};
    EXPECT_EQ(r.Byte(), svc_layout);
    std::string layout = r.String();
    // An entry is x, y, slot and frags. The board has two columns 160 apart and rows of 32, filled
    // from left to right: Bob and Ann share the first row and Cid begins the second.
    size_t bob = layout.find("client 0 32 1 5 "), ann = layout.find("client 160 32 0 3 "),
           cid = layout.find("client 0 64 2 -1 ");
    ASSERT_NE(bob, std::string::npos) << layout;
    ASSERT_NE(ann, std::string::npos) << layout;
    ASSERT_NE(cid, std::string::npos) << layout;
    EXPECT_LT(bob, ann);
    EXPECT_LT(ann, cid);
    EXPECT_LT(layout.size(), 1024u);
    // The layout bit is set when the frame fills in the stats, not by the command itself. The
    // second score command closes the board again.
    Frames(1);
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_LAYOUTS] & 1, 1);
    Client_Command(0, {"score"});
    Frames(1);
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_LAYOUTS] & 1, 0);
}

TEST_F(chat_fixture, WeaponCommandsAndUnknownOnes) {
    Three_Players();
    Client_Command(0, {"use", "LAUNCHER"});
    EXPECT_EQ(Client(0)->weapon, WEAPON_LAUNCHER);
    Client_Command(0, {"weapnext"});
    EXPECT_EQ(Client(0)->weapon, WEAPON_RIFLE);
    Client_Command(0, {"use", "spoon"});
    Client_Command(0, {"dance"});
    // Both refusals must be the last prints, in the order of the commands; earlier prints do not
    // matter.
    ASSERT_GE(engine.client_prints.size(), 2u);
    EXPECT_EQ(engine.client_prints[engine.client_prints.size() - 2].text, "Unknown weapon \"spoon\"\n");
    EXPECT_EQ(engine.client_prints.back().text, "Unknown command \"dance\"\n");
}

TEST_F(game_fixture, ServerCommandsListAndRaise) {
    Start(2, true, test_map_entities);
    // Starting the level may print lines of its own, and one that mentions a door would spoil the
    // count.
    engine.console.clear();
    engine.Command({"sv", "ents"});
    exports->ServerCommand();
    size_t doors = 0;
    for (const std::string& line : engine.console) doors += line.find("door") != std::string::npos;
    EXPECT_EQ(doors, 1u);
    engine.Command({"sv", "error", "boom"});
    try {
        exports->ServerCommand();
        // The error call must not return to the game, so getting here means that it was never
        // made.
        ADD_FAILURE() << "no error";
    } catch (const fake_error& e) {
        EXPECT_EQ(e.message, "boom");
    }
}

}  // namespace
