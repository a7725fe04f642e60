// Qt Core, Qt D-Bus and libdbus are not built with ThreadSanitizer: they hand messages and posted
// events between Qt's D-Bus connection thread and the receiving object's thread under futex-based
// locks the sanitizer cannot see, so every D-Bus call looks like a race inside those libraries;
// libdbus also takes its connection locks in either order when a connection closes.
// This test process sets such reports aside through the sanitizer's default suppressions, and
// the processes it starts (the bus, the servers, those the bus activates) through TSAN_OPTIONS.
#pragma once

namespace QvDBusTest {

// Under ThreadSanitizer, points TSAN_OPTIONS' suppressions, for the processes started from now
// on, at a copy of its file with the lines for those libraries added. Otherwise does nothing.
void SuppressQtRacesInChildren();

}  // namespace QvDBusTest
