// Login button menu and application-frame requests: the user-interface library's login button
// menu copied into our own tree and answered as nested JSON, the signed browser URL, and
// application-frame commands. The executors run on handler threads, several at once, and call
// the user-interface library from there (it allows these calls on any thread); none keeps
// state.
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "sso/requests/WebServicesMenuItem.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesTypes.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

namespace {

using WebServicesUI::IWebServicesMenuItem;
using WebServicesUI::WebServicesMenuItem;
using WebServicesUI::WebServicesUIPrivate;

bool GetLoginButtonMenu(const QString& key, const Json::Value&, Json::Value& response) {
    const QByteArray clientKey = key.toUtf8();
    // The library's tree stays the library's: it is only read, through the interface.
    const IWebServicesMenuItem* menu = WebServicesUIPrivate::GetLoginButtonMenu(clientKey.constData());
    if (menu == nullptr) {
        return false;
    }
    const WebServicesMenuItem copy(menu);
    response["LoginButtonMenu"] = WebServicesMenuItemToJson(copy);
    return true;
}

bool GetSignedExchangeUrlForBrowser(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring productLine = reader.WideString("ProductLine");
    const std::wstring release = reader.WideString("Release");
    if (Rejected("GetSignedExchangeUrlForBrowser", reader)) {
        return false;
    }
    const QByteArray clientKey = key.toUtf8();
    wchar_t* signedUrl = WebServicesUIPrivate::GetSignedExchangeUrlForBrowser(
        clientKey.constData(), productLine.c_str(), release.c_str());
    if (signedUrl == nullptr) {
        return false;
    }
    response["SignedUrl"] = Text::WideToUtf8(signedUrl);
    WebServices::FreeWebServicesMemory(signedUrl);
    return true;
}

bool ExecuteApplicationFrameCommand(const QString& key, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    const std::wstring commandId = reader.WideString("CommandId");
    if (Rejected("ExecuteApplicationFrameCommand", reader)) {
        return false;
    }
    const QByteArray clientKey = key.toUtf8();
    // The product only asks for the command to run; whether the library knew it is not
    // part of the answer.
    WebServicesUIPrivate::ExecuteCommand(clientKey.constData(), commandId.c_str());
    return true;
}

}  // namespace

const std::vector<RequestEntry>& MenuRequests() {
    static const std::vector<RequestEntry> entries = {
        {"GetLoginButtonMenu", &GetLoginButtonMenu},
        {"GetSignedExchangeUrlForBrowser", &GetSignedExchangeUrlForBrowser},
        {"ExecuteApplicationFrameCommand", &ExecuteApplicationFrameCommand},
    };
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
