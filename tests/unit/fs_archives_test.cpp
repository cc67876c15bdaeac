// Pack and zip archives: directory checks, names, hash tables, the zip
// reader's limits, and members that lie about their data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/fs_local.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"

namespace {

// Writes deliberately shaped archive images below a game_tree, hands them to FS_LoadPakFile or
// FS_LoadZipFile, and judges the loader by the pointer it returns and the text it prints. The
// archive returned belongs to the test, which must release it with FS_CloseArchive; tests that
// expect a load to succeed leave that to the guard. Damage is described in tables, one row per
// defect, so a new case is a new row. Core set-up comes before a tree is built or a loader is
// called. The last test needs neither, as it checks the path hash arithmetic alone.
struct archive_guard {
    archive* arc;
    // Runs on every way out of the scope, including the early return of a failed ASSERT, when arc
    // may still be null.
    ~archive_guard() { FS_CloseArchive(arc); }
};

// The tables below rely on this layout: a 12-byte header, "alpha" at offset 12, "bravo!" at 17,
// then two directory entries of 64 bytes from offset 23.
std::string two_member_pack() { return pack_image({{"a.txt", "alpha"}, {"maps/b.bsp", "bravo!"}}); }

struct pack_defect {
    // Names the row in failure output, since every row shares the same assertions.
    const char* what;
    // A function rather than a finished string, so each row damages its own fresh copy of the
    // image.
    std::function<std::string()> bytes;
    // A piece of the expected output, not the whole line. A '%' in it stands for the path of the
    // file, which is not known until the tree exists.
    const char* message;
};

TEST(FsArchives, DamagedPackFilesAreRefusedWithAMessage) {
    t2_core_init_for_tests();
    game_tree tree;
    // pack_entry_offset takes this total to find the directory behind the data, so it must change
    // together with the contents in two_member_pack.
    const size_t data = 5 + 6;  // bytes of member data in two_member_pack
    const pack_defect cases[] = {
        {"empty directory", [] { return pack_image({}); }, "FS_LoadPakFile: '%' has 0 files"},
        {"directory length 100",
         [] {
             std::string b = two_member_pack();
             // The field at 8 is the directory length and the one at 4 its offset. 100 is 64 + 36,
             // so it would end in the middle of an entry.
             put_le32(b, 8, 100);
             return b;
         },
         "(directory length 100 is not a multiple of 64)"},
        {"wrong magic",
         [] {
             std::string b = two_member_pack();
             b[3] = 'X';
             return b;
         },
         "is not a packfile"},
        {"short header", [] { return std::string("PACK\0\0\0\0", 8); }, "couldn't read pak header from"},
        {"directory past the end",
         [] {
             std::string b = two_member_pack();
             put_le32(b, 4, 1u << 30);
             return b;
         },
         "fseek() to offset 1073741824"},
        {"huge directory length",
         [] {
             std::string b = two_member_pack();
             // 0x7fffffc0 is a multiple of 64 and still positive as a signed number, so the
             // multiple-of-64 check lets it through and the read has to fail instead.
             put_le32(b, 8, 0x7fffffc0);
             return b;
         },
         "failed to read 2147483584 bytes at"},
        {"directory length with the top bit",
         [] {
             std::string b = two_member_pack();
             // 0x80000040 would be negative as a signed int. The expected message shows
             // 2147483712, so the length has to be handled as unsigned.
             put_le32(b, 8, 0x80000040);
             return b;
         },
         "failed to read 2147483712 bytes at"},
        {"negative member length",
         [&] {
             std::string b = two_member_pack();
             // An entry keeps its data offset at byte 56 and its length at byte 60. 0xfffffff0
             // reads as -16 when signed, and entry 1 starts at 12 + 5 = 17, which gives the
             // numbers in the message.
             put_le32(b, pack_entry_offset(data, 1) + 60, 0xfffffff0);
             return b;
         },
         "(member maps/b.bsp: -16 bytes at 17 lie outside the file)"},
        {"negative member offset",
         [&] {
             std::string b = two_member_pack();
             put_le32(b, pack_entry_offset(data, 0) + 56, 0x80000000);
             return b;
         },
         "(member a.txt: 5 bytes at -2147483648 lie outside the file)"},
        {"member past the end",
         [&] {
             std::string b = two_member_pack();
             put_le32(b, pack_entry_offset(data, 1) + 60, 1000);
             return b;
         },
         "(member maps/b.bsp: 1000 bytes at 17 lie outside the file)"},
        {"truncated file",
         [] {
             std::string b = two_member_pack();
             // The directory comes last in the file, so losing 10 bytes cuts the final entry while
             // the header still promises 128 bytes.
             b.resize(b.size() - 10);
             return b;
         },
         "error reading packfile directory"},
    };
    for (const pack_defect& c : cases) {
        std::string path = tree.path(std::string("bad.pak"));
        write_bytes(path, c.bytes());
        print_capture out;
        archive* arc = FS_LoadPakFile(path.c_str());
        EXPECT_EQ(arc, nullptr) << c.what;
        // When the row passes, arc is null here, so closing a null archive is exercised too; when
        // it fails, this releases the archive that should not exist.
        FS_CloseArchive(arc);
        std::string expected = c.message;
        size_t star = expected.find('%');
        if (star != std::string::npos) expected.replace(star, 1, path);
        EXPECT_NE(out.text().find(expected), std::string::npos) << c.what << ": " << out.text();
    }
    EXPECT_EQ(FS_LoadPakFile(tree.path("missing.pak").c_str()), nullptr);
}

TEST(FsArchives, PackNamesAndLookups) {
    t2_core_init_for_tests();
    game_tree tree;
    // The name field of a pack entry is 56 bytes, as the offset follows at byte 56. This name
    // fills it and leaves no room for a terminator, so the member becomes known by its first 55
    // characters.
    std::string fifty_six(56, 'n');
    // Four entries go in, but two differ in case alone and count as one, hence the "3 files"
    // expected below.
    write_bytes(tree.path("p.pak"), pack_image({
                                        {"maps/kvdm1.bsp", "map"},
                                        {fifty_six, "long"},
                                        {"Sound/Hit.wav", "first"},
                                        {"sound/hit.WAV", "second"},
                                    }));
    print_capture out;
    archive_guard g{FS_LoadPakFile(tree.path("p.pak").c_str())};
    ASSERT_NE(g.arc, nullptr) << out.text();
    EXPECT_NE(out.text().find("holds Sound/Hit.wav twice, the later one is used\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("Added pakfile '" + tree.path("p.pak") + "' (3 files).\n"), std::string::npos)
        << out.text();
    struct lookup {
        const char* name;
        // Compared with case, so it also proves which spelling the archive kept.
        const char* found;  // member name, or null
    };
    std::string fifty_five(55, 'n');
    const lookup cases[] = {
        {"maps/kvdm1.bsp", "maps/kvdm1.bsp"},
        {"MAPS/KVDM1.BSP", "maps/kvdm1.bsp"},
        {"maps\\kvdm1.bsp", nullptr},  // same bucket, but a backslash is not a slash here
        {"maps/kvdm2.bsp", nullptr},
        {fifty_five.c_str(), fifty_five.c_str()},
        {fifty_six.c_str(), nullptr},
        {"sound/hit.wav", "sound/hit.WAV"},  // of two equal names the later one
    };
    for (const lookup& c : cases) {
        const archive_member* m = FS_FindInArchive(g.arc, c.name);
        if (c.found) {
            ASSERT_NE(m, nullptr) << c.name;
            EXPECT_STREQ(m->name, c.found);
        } else {
            EXPECT_EQ(m, nullptr) << c.name;
        }
    }
    // The length tells the two equal names apart by their data: "second" has 6 bytes, "first" has
    // 5.
    const archive_member* hit = FS_FindInArchive(g.arc, "sound/hit.wav");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->length, 6);
}

TEST(FsArchives, HashTableSizes) {
    // Pairs of member count and expected table size. Up to 32 members the size is rounded up to a
    // power of two, so 3 gives 4. Above that it is the largest power of two below the count, so 64
    // gives 32 and 65 gives 64. No members still gives one bucket.
    const int sizes[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {32, 32}, {33, 32}, {64, 32}, {65, 64}, {128, 64}, {129, 128}};
    for (auto& s : sizes) EXPECT_EQ(FS_HashSizeFor(s[0]), s[1]) << s[0] << " members";
    t2_core_init_for_tests();
    game_tree tree;
    // Both counts exceed their table size by one, so at least two members must share a bucket and
    // the lookups have to follow the chain.
    for (int count : {33, 65}) {
        std::vector<archive_entry> members;
        for (int i = 0; i < count; i++) members.push_back({"file" + std::to_string(i), "x"});
        write_bytes(tree.path("h.pak"), pack_image(members));
        archive_guard g{FS_LoadPakFile(tree.path("h.pak").c_str())};
        ASSERT_NE(g.arc, nullptr);
        EXPECT_EQ(g.arc->hash_size, count == 33 ? 32 : 64);
        for (int i = 0; i < count; i++)
            EXPECT_NE(FS_FindInArchive(g.arc, ("FILE" + std::to_string(i)).c_str()), nullptr) << i;
    }
}

TEST(FsArchives, ZipDirectoriesAndOddMembersAreSkipped) {
    t2_core_init_for_tests();
    game_tree tree;
    // 7 + 63 = 70 characters, which is more than a member name may have in an archive.
    std::string seventy = "models/" + std::string(63, 'x');
    // The optional third value turns compression off with false, and the fourth is the size the
    // directory claims in place of the real one. The last member claims 1 GiB for four bytes of
    // data.
    ASSERT_TRUE(write_zip(tree.path("z.pkz"), {
                                                  {"maps/", ""},
                                                  {"a", "one character"},
                                                  {"maps\\sub\\", ""},
                                                  {"maps/kvdm1.bsp", std::string(5000, 'm')},
                                                  {"stored.txt", "stored", false},
                                                  {seventy, "long name"},
                                                  {"claims/huge.bin", "tiny", true, 1 << 30},
                                              }));
    print_capture out;
    archive_guard g{FS_LoadZipFile(tree.path("z.pkz").c_str())};
    ASSERT_NE(g.arc, nullptr) << out.text();
    // Of seven entries two stay. The two directories, the one-character name, the 70-character
    // name and the false 1 GiB claim are dropped without failing the whole archive.
    EXPECT_EQ(g.arc->member_count, 2) << out.text();
    const archive_member* map = FS_FindInArchive(g.arc, "MAPS/KVDM1.BSP");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->length, 5000);  // the uncompressed size
    EXPECT_NE(FS_FindInArchive(g.arc, "stored.txt"), nullptr);
    EXPECT_EQ(FS_FindInArchive(g.arc, "a"), nullptr);
    EXPECT_EQ(FS_FindInArchive(g.arc, seventy.substr(0, 63).c_str()), nullptr);  // never known by a cut name
    EXPECT_NE(out.text().find("skipping claims/huge.bin"), std::string::npos) << out.text();

    ASSERT_TRUE(write_zip(tree.path("dirs.pkz"), {{"maps/", ""}, {"sound/", ""}}));
    // Unlike a pack with no entries, a zip with nothing but directories loads, and its single
    // empty bucket keeps lookups valid.
    archive_guard d{FS_LoadZipFile(tree.path("dirs.pkz").c_str())};
    ASSERT_NE(d.arc, nullptr);
    EXPECT_EQ(d.arc->member_count, 0);
    EXPECT_EQ(d.arc->hash_size, 1);
    EXPECT_EQ(FS_FindInArchive(d.arc, "maps/"), nullptr);
}

TEST(FsArchives, ZipMemberLimit) {
    t2_core_init_for_tests();
    game_tree tree;
    // The limit is inclusive. With the directory entry the first file holds 16385 entries and
    // still loads, and the second reports 16385 rather than 16386, so the limit applies to members
    // and not to entries.
    for (int count : {16384, 16385}) {
        std::vector<zip_entry> members;
        members.push_back({"dir/", ""});  // directories do not count
        for (int i = 0; i < count; i++) members.push_back({"f" + std::to_string(i), "", false});
        std::string path = tree.path("many" + std::to_string(count) + ".pkz");
        ASSERT_TRUE(write_zip(path, members));
        print_capture out;
        archive_guard g{FS_LoadZipFile(path.c_str())};
        if (count == 16384) {
            ASSERT_NE(g.arc, nullptr) << out.text();
            EXPECT_EQ(g.arc->member_count, 16384);
            EXPECT_NE(FS_FindInArchive(g.arc, "f16383"), nullptr);
        } else {
            EXPECT_EQ(g.arc, nullptr);
            EXPECT_NE(out.text().find("FS_LoadZipFile: " + path + " has too many files, 16385 > 16384\n"),
                      std::string::npos)
                << out.text();
        }
    }
}

TEST(FsArchives, BrokenZipFilesAreSkippedWithAMessage) {
    t2_core_init_for_tests();
    game_tree tree;
    ASSERT_TRUE(write_zip(tree.path("good.pkz"), {{"a.txt", std::string(3000, 'a')}, {"b.txt", "bee"}}));
    std::string good = read_bytes(tree.path("good.pkz"));
    struct zip_defect {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string cut_directory = good;
    // Damage the second central-directory header's signature.
    size_t second = cut_directory.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(second, std::string::npos);
    // Turns the signature bytes 1, 2 into 9, 2. The first header stays intact, so the damage lies
    // beyond the first member.
    cut_directory[second + 2] = 9;
    // Half of a zip lacks the end record that leads to the central directory, so it fails at the
    // open just like plain text and an empty file. The damaged directory is matched by the shorter
    // text "failed on", which does not tie it to one call.
    const zip_defect cases[] = {
        {"not a zip", "this is not a zip archive at all", "unzOpen() failed on"},
        {"cut off", good.substr(0, good.size() / 2), "unzOpen() failed on"},
        {"empty", "", "unzOpen() failed on"},
        {"damaged central directory", cut_directory, "failed on"},
    };
    for (const zip_defect& c : cases) {
        std::string path = tree.path("bad.pkz");
        write_bytes(path, c.bytes);
        print_capture out;
        archive* arc = FS_LoadZipFile(path.c_str());
        EXPECT_EQ(arc, nullptr) << c.what;
        FS_CloseArchive(arc);
        EXPECT_NE(out.text().find(std::string(c.message) + " " + path), std::string::npos) << c.what << ": " << out.text();
    }
}

TEST(FsArchives, PathHashFoldsCaseAndSeparators) {
    EXPECT_EQ(Com_HashPath(""), 0u);
    // The final step adds the hash shifted right by 5 to itself: 97 + 3 = 100.
    EXPECT_EQ(Com_HashPath("a"), 97u + (97u >> 5));
    // Each further byte multiplies the running value by 33 and adds itself: 97 * 33 + 98 = 3299,
    // and the final step gives 3299 + 103 = 3402.
    uint32_t ab = 97u * 33 + 98;
    EXPECT_EQ(Com_HashPath("ab"), ab + (ab >> 5));
    // Names that differ in case or separator must share a bucket. Whether they also match is up to
    // the comparison in the lookup, which for archives keeps the two slashes apart.
    EXPECT_EQ(Com_HashPath("Maps/KVDM1.bsp"), Com_HashPath("maps\\kvdm1.BSP"));
    // Bytes above 127 count as negative values.
    uint32_t high = (uint32_t)(int32_t)(signed char)0xe9;
    // 0xe9 is -23 as a signed char, or 0xffffffe9 in 32 bits. The sum wraps round to 0x07ffffe8,
    // so the arithmetic has to stay unsigned.
    EXPECT_EQ(Com_HashPath("\xe9"), high + (high >> 5));
}

}  // namespace
