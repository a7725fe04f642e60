// Export markers of the two web-services libraries. Everything is hidden by default; the
// interface classes and functions carry these so that the server (or a host) can link either
// this implementation or another one built against the same headers.
#pragma once

#define QV_WEBSERVICES_EXPORT __attribute__((visibility("default")))
#define QV_WEBSERVICESUI_EXPORT __attribute__((visibility("default")))
