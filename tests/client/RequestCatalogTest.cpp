// The tool's request catalog against the server's request table: `qvsso call` refuses names
// outside the catalog, so every request the server executes must be in it.
#include "client/tool/RequestCatalog.h"
#include "sso/requests/RequestTable.h"

#include <gtest/gtest.h>

namespace {

using namespace Quorvane;

TEST(RequestCatalogTest, HoldsEveryRequestTheServerExecutes) {
    for (const auto* family : {&SSO::AccountRequests(), &SSO::OAuth2Requests(), &SSO::TwoStepLoginRequests(),
                               &SSO::ConfigurationRequests(), &SSO::SigningRequests(), &SSO::MenuRequests()}) {
        for (const SSO::RequestEntry& entry : *family) {
            if (entry.name != nullptr) {
                EXPECT_NE(Client::FindRequestInfo(entry.name), nullptr) << entry.name;
            }
        }
    }
    for (size_t i = 0; i < Client::kRequestCatalogSize; ++i)
        EXPECT_EQ(Client::NearestRequestName(Client::kRequestCatalog[i].name), Client::kRequestCatalog[i].name);
}

TEST(RequestCatalogTest, SuggestsOnlyLikelyMisspellings) {
    const struct {
        const char* typed;
        const char* suggested;
    } cases[] = {
        {"GetUserEmial", "GetUserEmail"},  // swapped letters
        {"getuseremail", "GetUserEmail"},  // letter case
        {"IsLogedIn", "IsLoggedIn"},       // a letter dropped
        {"Frobnicate", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::NearestRequestName(c.typed), c.suggested) << c.typed;
}

}  // namespace
