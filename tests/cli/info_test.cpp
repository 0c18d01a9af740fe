// quorvane-cli info: what each file is, as text or JSON lines.

#include <map>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliInfo = Cli;

// One `info --json` run covers nine names, each in a different state. The two intact containers
// are read first, then damaged copies that each change a single thing, so a wrong field in the
// report points to one cause.
TEST_F(CliInfo, JsonLinesDescribeEveryKindOfFile) {
    const Bytes data = saveLike(40000, 12);
    const Bytes packed = container(data, true);
    const Bytes stored = container(data, false);
    Bytes crcBad = packed;
    // Byte 20 lies in the 24-byte header, ahead of the data. The payload stays intact, so the file
    // still decodes and only the checksum comparison fails.
    crcBad[20] ^= 0x10;
    Bytes payloadBad = packed;
    // Byte 30 is the seventh byte of the compressed payload (30 - 24 = 6). Damage here stops the
    // unpacking itself, so there is no checksum result to report.
    payloadBad[30] ^= 0x10;
    Bytes storedBad = stored;
    // Stored data has no compression to break: flipping byte 100, which is data byte 76, still
    // decodes and shows up only as a checksum mismatch.
    storedBad[100] ^= 0x10;
    Bytes future = packed;
    // Puts 03 00 at bytes 4 and 5, which `info` reads back as version 3.
    putLe(future, 4, 3, 2);
    put("packed.srm", packed);
    put("stored.srm", stored);
    put("crc.srm", crcBad);
    put("payload.srm", payloadBad);
    put("storedbad.srm", storedBad);
    put("future.srm", future);
    put("foreign.srm", saveLike(100, 13));
    // what a conversion stopped before its rename leaves: the plain save, its container beside it
    put("won.srm", saveLike(3000, 77));
    // The same size and seed give the same bytes, so this container holds exactly the save in
    // won.srm.
    put("won.srm.sav", container(saveLike(3000, 77)));

    const std::vector<std::string> files = {"packed.srm", "stored.srm", "crc.srm",
                                            "payload.srm", "storedbad.srm", "future.srm",
                                            "foreign.srm", "won.srm", "missing.srm"};
    std::vector<std::string> args = {"info", "--json"};
    args.insert(args.end(), files.begin(), files.end());
    const Result r = run(args);
    // Seven of the nine files fail, which makes the exit status 1, yet each must still get its
    // JSON line.
    EXPECT_EQ(r.status, 1);

    std::map<std::string, nlohmann::json> got;
    std::istringstream in(r.out);
    // The map sorts its keys and would merge a repeated file, so the order and number of lines are
    // checked through this list.
    std::vector<std::string> order;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        order.push_back(j.at("file").get<std::string>());
        got[order.back()] = j;
    }
    EXPECT_EQ(order, files);

    struct Expect {
        const char* file;
        int status;
        bool container;
        bool decodes;
        // Three-valued: true or false once the data decodes, null when it does not.
        nlohmann::json crcMatches;
        bool workFileWins;
    };
    const std::vector<Expect> table = {
        {"packed.srm", 0, true, true, true, false},
        {"stored.srm", 0, true, true, true, false},
        {"crc.srm", -1, true, true, false, false},
        {"payload.srm", -1, true, false, nullptr, false},
        {"storedbad.srm", -1, true, true, false, false},
        {"future.srm", -4, true, false, nullptr, false},
        {"foreign.srm", -1, false, false, nullptr, false},
        {"won.srm", -1, false, false, nullptr, true},
        {"missing.srm", -2, false, false, nullptr, false},
    };
    for (const Expect& e : table) {
        const nlohmann::json& j = got[e.file];
        EXPECT_EQ(j.at("status"), e.status) << e.file;
        EXPECT_EQ(j.at("message"), retronStatusMessage(e.status)) << e.file;
        EXPECT_EQ(j.at("container"), e.container) << e.file;
        EXPECT_EQ(j.at("decodes"), e.decodes) << e.file;
        EXPECT_EQ(j.at("crcMatches"), e.crcMatches) << e.file;
        EXPECT_EQ(j.at("workFileWins"), e.workFileWins) << e.file;
        // The work file's name is reported even where none exists, as for missing.srm;
        // `workFileExists` tells the two apart.
        EXPECT_EQ(j.at("workFile"), std::string(e.file) + ".sav") << e.file;
        if (!e.container)
            EXPECT_TRUE(j.at("unpackedSize").is_null()) << e.file;
    }

    const nlohmann::json& p = got["packed.srm"];
    EXPECT_EQ(p.at("version"), 1);
    EXPECT_EQ(p.at("flags"), 1);
    EXPECT_EQ(p.at("compressed"), true);
    EXPECT_EQ(p.at("unpackedSize"), data.size());
    // The packed size leaves out the header; for the stored file it is 0, while the checksum is of
    // the unpacked data in both.
    EXPECT_EQ(p.at("packedSize"), packed.size() - 24);
    EXPECT_EQ(p.at("dataOffset"), 24);
    EXPECT_EQ(p.at("crc"), crcOf(data));
    const nlohmann::json& s = got["stored.srm"];
    EXPECT_EQ(s.at("compressed"), false);
    EXPECT_EQ(s.at("packedSize"), 0);
    EXPECT_EQ(s.at("crc"), crcOf(data));
    EXPECT_EQ(got["future.srm"].at("version"), 3);
    EXPECT_EQ(got["won.srm"].at("workFileExists"), true);

    // every failing file also has its one line on stderr
    EXPECT_EQ(lines(r.err), 7u) << r.err;
    EXPECT_NE(r.err.find("quorvane-cli: future.srm: unsupported Retron 5 container version 3\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("quorvane-cli: missing.srm: cannot be read (No such file or directory)\n"),
              std::string::npos);
}

TEST_F(CliInfo, TextIsOneLinePerFile) {
    put("a.srm", container(Bytes(5000, '\0')));
    put("b.srm", container("bee", false));
    const Result r = run({"info", "a.srm", "b.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), 2u);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", crcOf("bee"));
    // Taking the rest of the output from b.srm onward also proves that nothing follows its line.
    EXPECT_EQ(r.out.substr(r.out.find("b.srm")),
              std::string("b.srm: version 1, stored, unpacked 3, packed 0, data offset 24, crc ") +
                  crc + "; decodes, crc matches\n");
}

// The outer container is valid in itself, so double wrapping earns a remark and not a failure: the
// status stays 0.
TEST_F(CliInfo, AContainerWrittenTwiceIsSaidSo) {
    put("once.srm", container("a plain save"));
    put("twice.srm", container(container("a plain save")));
    const Result r = run({"info", "once.srm", "twice.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t second = r.out.find("twice.srm: ");
    ASSERT_NE(second, std::string::npos) << r.out;
    // Only the text before twice.srm is searched, since the remark is expected after it.
    EXPECT_EQ(r.out.substr(0, second).find("holds a container"), std::string::npos) << r.out;
    const std::string line = r.out.substr(second);
    EXPECT_NE(line.find("; decodes, crc matches; holds a container: written twice?\n"), std::string::npos) << line;

    const Result j = run({"info", "--json", "once.srm", "twice.srm"});
    EXPECT_EQ(j.status, 0) << j.err;
    std::istringstream in(j.out);
    std::string one, two;
    std::getline(in, one);
    std::getline(in, two);
    EXPECT_EQ(nlohmann::json::parse(one).at("holdsContainer"), false);
    EXPECT_EQ(nlohmann::json::parse(two).at("holdsContainer"), true);
}

}  // namespace
