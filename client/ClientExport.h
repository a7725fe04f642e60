// Marks the symbols the installed client library exports: the API of QvSSOClient.h and nothing
// else (the project builds with hidden visibility by default, and the units the library is made
// of stay inside it).
#pragma once

#define QVSSO_CLIENT_API __attribute__((visibility("default")))
