// Configuration, server and URL requests: the JSON forms of a client's configuration record and
// of an environment's URL overrides. The values pass through unchanged (consumer keys and
// secrets stay as the product gave them); nothing here decrypts or checks them, and nothing
// here logs them. Pure functions; safe from any thread.
#pragma once

#include "webservices/WebServicesConfiguration.h"
#include "webservices/WebServicesTypes.h"

#include <json/value.h>

namespace Quorvane {
namespace SSO {

// Fills `value` with the configuration's twelve fields: "server" as an integer, the eleven
// texts as strings (empty where the record holds nothing). Always true.
bool WebServicesConfigurationToJson(const WebServices::WebServicesConfiguration& configuration,
                                    Json::Value& value);

// Calls every setter of `configuration` from the fields of `value`; a missing or null field
// sets 0 or the empty text, so a null `value` gives a default record. False, with the record
// left untouched, when `value` is not an object or a field cannot be read as its type.
bool JsonToWebServicesConfiguration(const Json::Value& value,
                                    WebServices::WebServicesConfiguration& configuration);

// The overrides as an object, one text member per URL key (in ascending key order); an empty
// map gives null.
Json::Value UrlOverridesToJson(const WebServices::UrlOverrideMap& overrides);

// The map of an "UrlOverrides" object: member names are keys, member values read as texts. Null
// gives an empty map. False when `value` is neither an object nor null or a member value cannot
// be read as text.
bool JsonToUrlOverrides(const Json::Value& value, WebServices::UrlOverrideMap& overrides);

}  // namespace SSO
}  // namespace Quorvane
