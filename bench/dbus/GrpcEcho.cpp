#include "bench/dbus/GrpcEcho.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"

namespace QvDBusBench {
namespace {

constexpr int kCallsPostedPerQueue = 64;  // calls each queue has asked for ahead of the callers
constexpr const char* kEchoText = "IsLoggedIn";

// One call's life on the service: asked for, answered, then replaced by a new one.
class PendingCall {
public:
    PendingCall(qvssobench::Echo::AsyncService& service, grpc::ServerCompletionQueue& queue)
        : service(service), queue(queue), responder(&context) {
        service.RequestEcho(&context, &request, &responder, &queue, &queue, this);
    }

    // Called by the queue's thread with the event of this call's tag: a call arrived (a new one
    // is asked for at once, then this one answered), its answer went out, or the queue shuts down.
    void Proceed(bool ok) {
        if (!ok || answered) {
            delete this;
            return;
        }
        new PendingCall(service, queue);
        reply.set_text(request.text());
        answered = true;
        responder.Finish(reply, grpc::Status::OK, this);
    }

private:
    qvssobench::Echo::AsyncService& service;
    grpc::ServerCompletionQueue& queue;
    grpc::ServerContext context;
    qvssobench::EchoText request;
    qvssobench::EchoText reply;
    grpc::ServerAsyncResponseWriter<qvssobench::EchoText> responder;
    bool answered = false;
};

void Serve(qvssobench::Echo::AsyncService& service, grpc::ServerCompletionQueue& queue) {
    for (int i = 0; i < kCallsPostedPerQueue; ++i)
        new PendingCall(service, queue);
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok))
        static_cast<PendingCall*>(tag)->Proceed(ok);
}

}  // namespace

int RunGrpcEchoService(int threads) {
    // SIGTERM and SIGINT are taken by the main thread's sigwait, not by gRPC's threads.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    qvssobench::Echo::AsyncService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
    for (int i = 0; i < threads; ++i)
        queues.push_back(builder.AddCompletionQueue());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::printf("error the gRPC echo service cannot listen on 127.0.0.1\n");
        std::fflush(stdout);
        return 1;
    }
    std::vector<std::thread> workers;
    for (auto& queue : queues)
        workers.emplace_back([&service, &queue] { Serve(service, *queue); });
    std::printf("ready %d\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop, &received);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    for (auto& queue : queues)
        queue->Shutdown();
    for (std::thread& worker : workers)
        worker.join();
    return 0;
}

struct GrpcEchoClient::State {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<qvssobench::Echo::Stub> stub;
    qvssobench::EchoText request;
};

GrpcEchoClient::GrpcEchoClient(const std::string& target) : state(new State) {
    state->channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    state->stub = qvssobench::Echo::NewStub(state->channel);
    state->request.set_text(kEchoText);
}

GrpcEchoClient::~GrpcEchoClient() = default;

bool GrpcEchoClient::Call(std::string& error) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    qvssobench::EchoText reply;
    const grpc::Status status = state->stub->Echo(&context, state->request, &reply);
    if (!status.ok()) {
        error = status.error_message();
        return false;
    }
    if (reply.text() != state->request.text()) {
        error = "the answer is not the text sent";
        return false;
    }
    return true;
}

}  // namespace QvDBusBench
