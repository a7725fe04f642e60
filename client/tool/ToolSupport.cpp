#include "client/tool/ToolSupport.h"

#include "client/tool/ToolCommands.h"

#include <algorithm>
#include <ctime>
#include <iostream>

namespace Quorvane {
namespace Client {

std::string UtcText(int64_t seconds) {
    if (seconds <= 0)
        return "-";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The conversion fails when the year does not fit the tm field; the bare number is shown then.
    if (gmtime_r(&time, &parts) == nullptr)
        return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The failed answer is still returned, so the caller must check ok before reading the body.
CallResult Ask(SSOClient& client, const std::string& name, const Json::Value& body, bool wait) {
    CallResult answer = client.Call(name, body, wait);
    if (!answer.ok)
        PrintError(answer.error);
    return answer;
}

CallResult AskServer(SSOClient& client, const ClientOptions& options, const std::string& name,
                     const Json::Value& body, bool wait) {
    CallResult answer = client.Call(name, body, wait);
    if (answer.ok)
        return answer;
    const std::string server = options.serverName.empty() ? DefaultServerName() : options.serverName;
    ServerRecord record;
    std::string lookup;
    if (answer.code == ErrorCode::kServerNotFound)
        PrintError("no server running: " + answer.error);
    else if (answer.code == ErrorCode::kKeyMaterial && !SSOClient::FindServer(server, &record, &lookup))
        PrintError("no server running: '" + server + "' has no live record in the server registry");
    else
        PrintError(answer.error);
    return answer;
}

std::string ErrorMessageOf(const CallResult& answer) {
    // The object test comes first because jsoncpp refuses a lookup by name on an array or a
    // string. An absent member reads as null, so it fails isString.
    if (answer.body.isObject() && answer.body["ErrorMessage"].isString() &&
        !answer.body["ErrorMessage"].asString().empty())
        return answer.body["ErrorMessage"].asString();
    if (answer.body.isObject() && answer.body["CanceledByAnotherProcess"].asBool())
        return "cancelled by another product's request";
    return std::string();
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty())
        return;
    // The header row fixes how many columns are measured; cells beyond it are printed without
    // padding.
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The last cell gets no trailing spaces. With a column width of 5, "ID" is followed by
            // 5 - 2 + 2 = 5 spaces; the subtraction cannot go below zero, as the width is the
            // column's maximum.
            if (c + 1 < row.size() && c < widths.size())
                line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
    std::cout.flush();
}

}  // namespace Client
}  // namespace Quorvane
