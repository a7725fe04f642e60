// A minimal product: finds the QvSSO server, reports the sign-in state, fetches an OAuth2 access
// token when signed in, and follows account events for a few seconds.
//   example-product [SECONDS]   (default 5; 0 skips following events)
// Exit status: 0 when the server answered, 1 when it could not be reached.
#include <qvsso/QvSSOClient.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace Quorvane::Client;
    const int followSeconds = argc > 1 ? std::atoi(argv[1]) : 5;

    ServerRecord server;
    std::string error;
    if (!SSOClient::FindServer(DefaultServerName(), &server, &error)) {
        std::cerr << "example-product: " << error << "\n";
        return 1;
    }
    std::cout << "server " << server.serverName << " on port " << server.port << " (pid " << server.pid << ")\n";

    ClientOptions options;
    options.productName = "example-product";
    SSOClient client(options);
    const CallResult loggedIn = client.Call("IsLoggedIn");
    if (!loggedIn.ok) {
        std::cerr << "example-product: " << loggedIn.error << "\n";
        return 1;
    }
    const bool signedIn = loggedIn.result && loggedIn.body["IsLoggedIn"].asBool();
    std::cout << "signed in: " << (signedIn ? "yes" : "no") << "\n";

    if (signedIn) {
        // OAuth2 is switched on per session before a token is asked for.
        Json::Value enable(Json::objectValue);
        enable["Enable"] = true;
        client.Call("EnableOAuth2", enable);
        Json::Value query(Json::objectValue);
        query["QueryIfNotAvailable"] = true;
        const CallResult answer = client.Call("GetOAuth2AccessToken", query);
        std::string token;
        if (answer.ok && answer.result && client.DecryptOAuth2Token(answer.body, &token, &error))
            std::cout << "access token: " << token.size() << " characters\n";
        else
            std::cout << "no access token: " << (answer.ok ? error : answer.error) << "\n";
    }

    if (followSeconds > 0) {
        const bool following = client.StartEvents(
            [](const Event& event) { std::cout << "event " << event.name << "\n"; },
            [](ErrorCode code, const std::string& text) {
                if (code != ErrorCode::kNone)
                    std::cout << "events interrupted: " << text << "\n";
            },
            &error);
        if (!following) {
            std::cerr << "example-product: " << error << "\n";
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(followSeconds));
            client.StopEvents();
        }
    }
    client.Goodbye();
    return 0;
}
