// Chat, gestures, the scoreboard and the operator's commands.
#include "game/tests/fake_engine.h"

namespace {

// Bases the chat tests on three joined players. Ann and Cid share the male model and differ only
// in skin, while Bob's is female, and that split is what the team chat cases rely on.
class chat_fixture : public game_fixture {
protected:
    void Three_Players() {
        Start(3, true, test_map_entities);
        Join(0, "Ann", "male/grunt");
        Join(1, "Bob", "female/ranger");
        Join(2, "Cid", "male/scout");
        // Joining may print too, so the record is emptied to let tests count only their own
        // prints.
        engine.client_prints.clear();
    }
    // Returns the slots that got exactly this chat line, in the order the prints were made. Entity
    // numbers are slot + 1, and a line delivered twice lists its slot twice.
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
    // The cases cover quotes around the whole text being dropped, the team form, and a cut: of 300
    // letters 150 are kept after the name.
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
        // The total must match as well, so a print of another text or level to anyone fails the
        // case.
        EXPECT_EQ(engine.client_prints.size(), c.receivers.size());
    }
    engine.client_prints.clear();
    // Follows four chat lines with no Frames call between, so expecting no print at all also means
    // that an empty line draws no flood notice.
    Client_Command(0, {"say"});  // nothing to say
    EXPECT_TRUE(engine.client_prints.empty());
}

// What Ann hears of her own chat and what she is told, and how many of the
// lines she said reached Bob.
struct flood_outcome {
    int reached_bob = 0;
    std::vector<std::string> told_ann;
};

class flood_fixture : public chat_fixture {
protected:
    // Sums up the prints since the last clear and then clears them, so successive calls cover
    // separate stretches of a test.
    flood_outcome Outcome() {
        flood_outcome out;
        for (const fake_client_print& p : engine.client_prints) {
            // Entity 2 is Bob and entity 1 is Ann. Ann's own chat comes back to her at PRINT_CHAT,
            // so taking only PRINT_HIGH leaves the notices.
            if (p.entity == 2 && p.level == PRINT_CHAT && p.text.rfind("Ann: ", 0) == 0) out.reached_bob++;
            if (p.entity == 1 && p.level == PRINT_HIGH) out.told_ann.push_back(p.text);
        }
        engine.client_prints.clear();
        return out;
    }
    void Say_Lines(int slot, int count) {
        for (int i = 0; i < count; i++) Client_Command(slot, {"say", "line" + std::to_string(i)});
    }
};

TEST_F(flood_fixture, ABurstPastTheLimitSilencesThePlayerForTheWaitDelay) {
    Three_Players();  // the defaults: 4 lines per 4 seconds, 10 seconds of silence
    Say_Lines(0, 6);
    flood_outcome out = Outcome();
    EXPECT_EQ(out.reached_bob, 4);
    EXPECT_EQ(out.told_ann, std::vector<std::string>{"Flood protection: You can't talk for 10 seconds.\n"});

    // Silenced: told how long at most once a second, however often she tries.
    Frames(5);
    Say_Lines(0, 3);
    out = Outcome();
    EXPECT_EQ(out.reached_bob, 0);
    EXPECT_TRUE(out.told_ann.empty());
    Frames(30);
    // Ten frames make a second, so 35 frames after the silence began 6.5 of its 10 seconds remain,
    // which the notice gives as 7. Only the first of the three tries is answered.
    Say_Lines(0, 3);
    out = Outcome();
    EXPECT_EQ(out.reached_bob, 0);
    EXPECT_EQ(out.told_ann, std::vector<std::string>{"You can't talk for 7 more seconds.\n"});

    // The others talk on meanwhile.
    Client_Command(1, {"say", "hello"});
    EXPECT_EQ(Receivers("Bob: hello\n"), (std::vector<int>{0, 1, 2}));
    engine.client_prints.clear();

    // After the silence a full burst is allowed again.
    Frames(65);
    // 5 + 30 + 65 frames make the full 10 seconds, so the six refused lines must not have
    // prolonged the silence.
    Say_Lines(0, 4);
    out = Outcome();
    EXPECT_EQ(out.reached_bob, 4);
    EXPECT_TRUE(out.told_ann.empty());
}

struct flood_rate_case {
    const char* what;
    const char* msgs;
    const char* persecond;
    int lines_per_second;
    int seconds;
    int expect_reached;  // of lines_per_second * seconds
};

TEST_F(flood_fixture, SteadyChatIsHeldToTheRateAndZeroTurnsTheLimitOff) {
    // The 7 in the second case fits an allowance of 4 that regains one line a second. Two lines
    // each second leave 2, then 1, then 0; in the fourth second one more passes and the eighth
    // line starts the silence.
    const flood_rate_case cases[] = {
        {"one a second under the default 4 per 4 s", "4", "4", 1, 20, 20},
        {"two a second, over the default: silenced once the burst is spent", "4", "4", 2, 5, 7},
        {"zero lines: off", "0", "4", 20, 3, 60},
        {"zero seconds: off", "4", "0", 20, 3, 60},
        {"very high: off in effect", "1000000", "1", 20, 3, 60},
    };
    Three_Players();
    for (const flood_rate_case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.Set_Cvar("flood_msgs", c.msgs);
        engine.Set_Cvar("flood_persecond", c.persecond);
        // Thirty seconds outlast the 10 second silence and refill the allowance, so no case
        // inherits the state of the one before.
        Frames(300);  // any silence and what was said before have passed
        engine.client_prints.clear();
        for (int s = 0; s < c.seconds; s++) {
            Say_Lines(0, c.lines_per_second);
            Frames(10);
        }
        EXPECT_EQ(Outcome().reached_bob, c.expect_reached);
    }
}

TEST_F(flood_fixture, ALevelChangeDoesNotKeepAPlayerSilenced) {
    Three_Players();
    // Makes the silence end at about 70 seconds on the old clock. Carried over unchanged to a
    // clock that restarts at zero, that time would mute Ann for over a minute.
    Frames(600);  // a minute into the level
    Say_Lines(0, 5);
    EXPECT_EQ(Outcome().reached_bob, 4);
    // The next level's clock starts again from zero.
    exports->SpawnEntities("testmap", test_map_entities, "");
    for (int slot = 0; slot < 3; slot++) exports->ClientBegin(Player(slot));
    Frames(2);
    engine.client_prints.clear();
    Say_Lines(0, 4);
    flood_outcome out = Outcome();
    EXPECT_EQ(out.reached_bob, 4);
    EXPECT_TRUE(out.told_ann.empty());
}

TEST_F(chat_fixture, WaveGesturesOnlyWhenIdleAndAlive) {
    Three_Players();
    Teleport(0, 0, 0, 24);
    // Runs a player move so that the game finds the floor under Ann before she gestures.
    Think(0, 0, 0);  // on the ground now
    Frames(1);
    ASSERT_EQ(Client(0)->anim_priority, 0);
    Client_Command(0, {"wave", "2"});
    EXPECT_EQ(Client(0)->anim_priority, 1);
    EXPECT_EQ(Client(0)->anim_frame, 0);
    Frames(1);
    EXPECT_EQ(Client(0)->anim_frame, 1);
    Client_Command(0, {"wave", "2"});  // the gesture runs on
    // Still 1 and not 0: a repeated wave does not restart the gesture under way.
    EXPECT_EQ(Client(0)->anim_frame, 1);
    Frames(4);
    EXPECT_EQ(Client(0)->anim_priority, 0);  // back to standing
    Client_Command(0, {"wave", "99"});       // out of range: the first gesture
    EXPECT_EQ(Client(0)->anim_priority, 1);
    Client_Command(1, {"kill"});
    Client_Command(1, {"wave", "1"});
    EXPECT_EQ(Client(1)->anim_priority, 3);  // still dying
    // All three of Ann's waves count, including the one that came during a running gesture.
    EXPECT_EQ(Client(0)->wave_count, 3u);
    EXPECT_TRUE(engine.client_prints.empty() || engine.client_prints.back().text.find("wave") == std::string::npos);
}

TEST_F(chat_fixture, ScoreboardIsSortedByFrags) {
    Three_Players();
    Client(0)->frags = 3;
    Client(1)->frags = 5;
    Client(2)->frags = -1;
    engine.messages.clear();
    // The record was just emptied, so the one message expected is the scoreboard, sent reliably to
    // entity 1, which is Ann.
    Client_Command(0, {"score"});
    ASSERT_EQ(engine.messages.size(), 1u);
    const fake_message& m = engine.messages[0];
    EXPECT_EQ(m.target, 1);
    EXPECT_EQ(m.reliable, 1);
    message_reader r{m.bytes};
    EXPECT_EQ(r.Byte(), svc_layout);
    std::string layout = r.String();
    // Each entry holds x, y, slot and frags. Places fill two columns row by row: Bob at 0,32, Ann
    // at 160,32, Cid at 0,64. The trailing space keeps a score of 5 from matching 50.
    size_t bob = layout.find("client 0 32 1 5 "), ann = layout.find("client 160 32 0 3 "),
           cid = layout.find("client 0 64 2 -1 ");
    ASSERT_NE(bob, std::string::npos) << layout;
    ASSERT_NE(ann, std::string::npos) << layout;
    // A missing entry gives npos, the largest size_t, which would pass the order check below, so
    // each must be found first.
    ASSERT_NE(cid, std::string::npos) << layout;
    EXPECT_LT(bob, ann);
    EXPECT_LT(ann, cid);
    EXPECT_LT(layout.size(), 1024u);
    Frames(1);
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_LAYOUTS] & 1, 1);
    // The same command again hides the board; the stats bit is read after a frame in both states.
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
    // Guards the size() - 2 index below, which would wrap around with fewer than two prints.
    ASSERT_GE(engine.client_prints.size(), 2u);
    EXPECT_EQ(engine.client_prints[engine.client_prints.size() - 2].text, "Unknown weapon \"spoon\"\n");
    EXPECT_EQ(engine.client_prints.back().text, "Unknown command \"dance\"\n");
}

TEST_F(game_fixture, ServerCommandsListAndRaise) {
    Start(2, true, test_map_entities);
    engine.console.clear();
    engine.Command({"sv", "ents"});
    exports->ServerCommand();
    size_t doors = 0;
    // Adds 1 for each console line that mentions a door, so the listing must name exactly one.
    for (const std::string& line : engine.console) doors += line.find("door") != std::string::npos;
    EXPECT_EQ(doors, 1u);
    engine.Command({"sv", "error", "boom"});
    try {
        // The fake raises the module's error as a fake_error exception, so the failure after this
        // call is reached only if the command returns normally.
        exports->ServerCommand();
        ADD_FAILURE() << "no error";
    } catch (const fake_error& e) {
        EXPECT_EQ(e.message, "boom");
    }
}

}  // namespace
