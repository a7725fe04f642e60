// The programs' help, their manual pages and the tool's bash completion name the same options:
// for each program all of them, and for each command of `qvsso` that command's own.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using Names = std::set<std::string>;

std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(QVSSO_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A manual page's text with the font escapes gone and "\-" as "-".
std::string Plain(std::string roff) {
    roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(roff, std::regex(R"(\\-)"), "-");
}

Names OptionsIn(const std::string& text) {
    Names names;
    const std::regex option(R"((^|[^-\w])(--[a-z][a-z-]*[a-z]))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

std::string Program(const std::string& name) {
    return std::string(QVSSO_BINARY_DIR) + "/bin/" + name;
}

std::string HelpOf(const std::string& program, const std::vector<std::string>& arguments) {
    const QvTest::RunResult run = QvTest::RunProgram(Program(program), arguments);
    EXPECT_EQ(run.status, 0) << program << " " << run.err;
    return run.out;
}

// The entry of `command` in the COMMANDS section of the tool's page: from its ".TP" line to the
// next one.
std::string ManEntry(const std::string& page, const std::string& command) {
    const std::string head = ".TP\n" + command;
    size_t start = page.find(head + " ");
    if (start == std::string::npos)
        start = page.find(head + "\n");
    if (start == std::string::npos)
        return std::string();
    const size_t end = page.find(".TP", start + 3);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What the bash completion offers for the words (the last one being completed).
Names Completed(const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words)
        array += " '" + word + "'";
    const std::string script = "source '" + std::string(QVSSO_SOURCE_DIR) +
                               "/client/tool/completion/qvsso.bash'\n"
                               "COMP_WORDS=(" +
                               array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                               "\n_qvsso\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const QvTest::RunResult run = QvTest::RunProgram("/bin/bash", {"-c", script});
    EXPECT_EQ(run.status, 0) << run.err;
    Names names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            names.insert(line);
    }
    return names;
}

TEST(ToolDocsTest, HelpManualPagesAndCompletionAgree) {
    // The tool's help page without its list of requests, whose field names are no options.
    std::string toolHelp = HelpOf("qvsso", {"--help"});
    toolHelp = toolHelp.substr(0, toolHelp.find("\nRequests ("));
    const std::string toolPage = Plain(ReadSource("docs/man/qvsso.1"));
    const struct {
        std::string program;
        std::string help;
        std::string page;
    } programs[] = {
        {"qvsso", toolHelp, toolPage},
        {"qvsso-server", HelpOf("qvsso-server", {"--help"}), Plain(ReadSource("docs/man/qvsso-server.1"))},
        {"qvsso-keygen", HelpOf("qvsso-keygen", {"--help"}), Plain(ReadSource("docs/man/qvsso-keygen.1"))},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        EXPECT_FALSE(OptionsIn(p.help).empty());
        EXPECT_EQ(OptionsIn(p.help), OptionsIn(p.page));
    }

    // Each command: its usage, its manual entry and its completion name the same options, and
    // the usage is that command's alone.
    const std::string commandList = toolHelp.substr(toolHelp.find("Commands:\n"));
    const std::regex commandLine(R"(\n  ([a-z]+)\b)");
    Names commands;
    const Names global = {"--account", "--server", "--event-server", "--key-dir", "--tcp", "--help", "--version"};
    for (std::sregex_iterator it(commandList.begin(), commandList.end(), commandLine), end; it != end; ++it) {
        const std::string command = (*it)[1];
        SCOPED_TRACE(command);
        commands.insert(command);
        const std::string usage = HelpOf("qvsso", {command, "--help"});
        EXPECT_EQ(usage.rfind("Usage: qvsso [OPTIONS] " + command, 0), 0u) << usage;
        EXPECT_EQ(usage.find("Commands:"), std::string::npos);
        Names own = OptionsIn(usage.substr(0, usage.find("\nOPTIONS: ")));
        const std::string entry = ManEntry(toolPage, command);
        ASSERT_FALSE(entry.empty());
        EXPECT_EQ(own, OptionsIn(entry));
        own.insert(global.begin(), global.end());
        EXPECT_EQ(Completed({Program("qvsso"), command, "--"}), own);
    }
    EXPECT_GE(commands.size(), 13u);
    EXPECT_EQ(Completed({Program("qvsso"), ""}), commands);
    EXPECT_EQ(Completed({Program("qvsso"), "--server", "Other", "to"}), Names({"token"}));
    EXPECT_EQ(Completed({Program("qvsso"), "call", "IsLogged"}), Names({"IsLoggedIn"}));
    EXPECT_EQ(Completed({Program("qvsso"), "help", "ref"}), Names({"refresh"}));
}

}  // namespace
