// Turns SIGINT and SIGTERM into a Qt signal on the main thread: the handler only writes the
// signal number to a pipe, whose read end a QSocketNotifier watches in the main thread's event
// loop. Create one, on the main thread, before the event loop runs.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

class SignalWatcher : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; Installed() tells whether that worked.
    SignalWatcher();
    // Restores the default handling of both signals.
    ~SignalWatcher() override;

    bool Installed() const { return notifier != nullptr; }

signals:
    // Once per delivered signal, with its number.
    void Received(int signalNumber);

private:
    void ReadPipe();

    std::unique_ptr<QSocketNotifier> notifier;
};
