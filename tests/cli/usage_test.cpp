// quorvane-cli's command line: help, version, and what a wrong one gets.

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliUsage = Cli;

// Help that was asked for is a result: status 0, on stdout, with nothing on stderr.
TEST_F(CliUsage, HelpExplainsEverySubcommandOnStdout) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each word is searched for by itself, so the layout and order of the help text may change
    // freely.
    for (const char* word : {"write", "read", "blank", "info", "--stored", "--force", "-r", "-j", "--ext",
                             "-o DIR", "--json", "--size", "--like", "--fill", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;

    // These three must also list --jobs by its long name in their own help.
    for (const char* sub : {"write", "read", "info"}) {
        const Result s = run({sub, "--help"});
        EXPECT_EQ(s.status, 0) << sub;
        EXPECT_NE(s.out.find("--jobs"), std::string::npos) << sub;
        EXPECT_EQ(s.err, "") << sub;
    }
}

// The expected line is built from QUORVANE_VERSION, so a new version needs no edit here.
TEST_F(CliUsage, VersionIsTheProjectVersion) {
    const Result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quorvane-cli ") + QUORVANE_VERSION + "\n");
}

TEST_F(CliUsage, UsageErrorsGoToStderrWithStatus2AndTouchNothing) {
    // Both files are valid input, a plain save and a container, so a command that ran despite its
    // bad arguments would have something to change.
    put("a", "plain");
    put("b", container("other"));
    struct Case {
        std::vector<std::string> args;
        // The text does double duty: a ": " in it marks the error as a subcommand's own and
        // decides which help hint is expected below. A new case has to be worded with that in
        // mind.
        const char* says;  // in the first line, after "quorvane-cli: "
    };
    // Several values sit just past a limit: 2G is 2 * 1024 * 1024 * 1024 = 2147483648, one more
    // than a signed 32-bit number holds, and 256 is one more than a byte holds. The first case has
    // no arguments at all.
    const std::vector<Case> cases = {
        {{}, "a subcommand is needed"},
        {{"frobnicate", "a"}, "unknown subcommand 'frobnicate'"},
        {{"-x"}, "unknown option -x (a file whose name starts with '-' goes after --)"},
        {{"write", "-weird.srm"}, "write: unknown option -weird.srm (a file whose name starts with '-' goes after --)"},
        {{"write"}, "write: PATH is required"},
        {{"write", "--bogus", "a"}, "write: unknown option --bogus"},
        {{"write", "-j", "0", "a"}, "write: --jobs: Value 0 not in range"},
        {{"write", "-j", "many", "a"}, "write: --jobs: Value many not in range"},
        {{"read", "b"}, "read: expected CONTAINER OUTPUT"},
        {{"read", "b", "x", "y"}, "read: expected CONTAINER OUTPUT"},
        {{"read", "-r", "b", "x"}, "read: -r and --ext need -o DIR"},
        {{"read", "--ext", ".srm", "b", "x"}, "read: -r and --ext need -o DIR"},
        {{"read", "-o", "out", "--ext", "x/y", "b"}, "read: --ext takes an extension"},
        {{"read", "-o", "out", "-"}, "read: \"-\" is an output"},
        {{"read", "-o"}, "read: --output-dir"},
        {{"info"}, "info: CONTAINER is required"},
        {{"read", "--fill", "0xFF", "b", "x"}, "read: --fill needs --size N"},
        {{"read", "--size", "0", "b", "x"}, "read: --size: Value 0 not in range"},
        {{"read", "--size", "2G", "b", "x"}, "read: --size: Value 2147483648 not in range"},
        {{"read", "--size", "8K", "--fill", "256", "b", "x"}, "read: --fill: Value 256 not in range"},
        {{"blank", "x"}, "blank: --size N, --like SAVE or --system SYSTEM is needed"},
        {{"blank", "--system", "gba", "--fill", "0", "x"}, "blank: --fill excludes --system"},
        {{"blank", "--system", "snes", "x"}, "blank: --system: snes not in {gba,genesis}"},
        {{"read", "--system", "gba", "--genesis", "odd", "b", "x"}, "read: --genesis needs --system genesis"},
        {{"read", "--system", "genesis", "--genesis", "even", "b", "x"}, "read: --genesis: even not in {odd,compact,doubled}"},
        {{"write", "--system", "auto", "a"}, "write: --system: auto not in {gba,genesis}"},
        {{"write", "--genesis", "compact", "a"}, "write: --genesis needs --system genesis"},
        {{"write", "--ext", ".sav", "a"}, "write: --ext needs -o DIR"},
        {{"write", "-o", "out", "--ext", "x/y", "a"}, "write: --ext takes an extension"},
        {{"blank", "--size", "8K"}, "blank: OUT is required"},
        {{"blank", "--size", "8K", "--like", "a", "x"}, "blank: --size excludes --like"},
        {{"blank", "--size", "8K", "-"}, "blank: OUT is a new file"},
        {{"blank", "--size", "lots", "x"}, "blank: --size"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const Result r = run(c.args);
        // Status 2 is kept apart from the 1 that a failed conversion gives, so scripts can tell
        // them from each other.
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err, "") << shown;
        // the tool's own two lines, never the parser's
        EXPECT_EQ(lines(r.err), 2u) << shown << r.err;
        // rfind with position 0 matches only at the start, so this is a prefix test and the rest
        // of the line is left open.
        EXPECT_EQ(r.err.rfind(std::string("quorvane-cli: ") + c.says, 0), 0u) << shown << r.err;
        // a subcommand's help where the error is one of its own
        const size_t second = r.err.find('\n') + 1;
        // "write: PATH is required" counts as a subcommand's error, "unknown option -x ..." does
        // not.
        const bool ofSubcommand = std::string(c.says).find(": ") != std::string::npos;
        // The remainder after the first line must be the hint and nothing else. args[0] is read
        // only for a subcommand's error, so the case without arguments never touches it.
        EXPECT_EQ(r.err.substr(second),
                  ofSubcommand ? "Try 'quorvane-cli " + c.args[0] + " --help'.\n" : "Try 'quorvane-cli --help'.\n")
            << shown << r.err;
        EXPECT_EQ(get("a"), "plain") << shown;
        // Outputs named in the cases, such as x or out, must not have been created, not even as an
        // empty folder or file.
        EXPECT_EQ(treeOf(root), (std::vector<std::string>{"a", "b"})) << shown;
    }
}

}  // namespace
