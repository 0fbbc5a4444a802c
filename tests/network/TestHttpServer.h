/*
 * Serves HTTP on the loopback interface on a port the kernel picks, with one handler per exact
 * request URI. The constructor binds and reads the port back. Route and Reply fill a map of
 * handlers under a mutex. Start runs the event loop on a second thread and returns only once that
 * loop is turning. Dispatch runs on that thread and calls the matching handler, or answers 404.
 * Stop breaks the loop and joins the thread, and the destructor calls Stop before freeing the
 * libevent objects.
 */
#pragma once

// A small evhttp server on 127.0.0.1 that runs on its own thread, for the session tests.

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zlmtest {

class TestHttpServer
{
public:
    using Handler = std::function<void(evhttp_request*)>;

    TestHttpServer()
    {
        // Must come before event_base_new so the base has locks. Stop breaks the loop from the
        // test thread while the loop runs on another.
        evthread_use_pthreads();
        base = event_base_new();
        http = evhttp_new(base);
        evhttp_set_gencb(http, &TestHttpServer::Dispatch, this);
        // Port 0 lets the kernel choose a free port; getsockname below reads back the one it
        // chose.
        socket = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
        evutil_socket_t fd = evhttp_bound_socket_get_fd(socket);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    ~TestHttpServer()
    {
        Stop();
        evhttp_free(http);
        event_base_free(base);
    }

    // Assigning into the map replaces any handler already set for the same path.
    void Route(const std::string& APath, Handler AHandler)
    {
        std::lock_guard<std::mutex> lock(mutex);
        routes[APath] = std::move(AHandler);
    }

    // Serves AStatus with ABody.
    void Reply(const std::string& APath, int AStatus, const std::string& ABody)
    {
        // The status and body are captured by value, so the handler stays valid after Reply
        // returns.
        Route(APath, [AStatus, ABody](evhttp_request* request) {
            evbuffer* out = evbuffer_new();
            evbuffer_add(out, ABody.data(), ABody.size());
            evhttp_send_reply(request, AStatus, "Reply", out);
            evbuffer_free(out);
        });
    }

    // Returns once the loop runs, so that a later Stop() cannot be lost.
    void Start()
    {
        // The flag lives on this stack frame, which is fine because Start does not return until
        // the loop has set it. A once-only timeout with no time given fires on the loop's first
        // pass.
        std::atomic<bool> running{false};
        event_base_once(
            base, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void* flag) { *static_cast<std::atomic<bool>*>(flag) = true; }, &running,
            nullptr);
        // Without EVLOOP_NO_EXIT_ON_EMPTY the loop would return as soon as it had no pending
        // events.
        thread = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
        while (!running)
            std::this_thread::yield();
    }

    void Stop()
    {
        // The joinable check makes a second Stop, or a Stop without Start, do nothing.
        if (thread.joinable()) {
            event_base_loopbreak(base);
            thread.join();
        }
    }

    std::string Url(const std::string& APath) const { return "http://127.0.0.1:" + std::to_string(port) + APath; }

    int port = 0;
    event_base* base = nullptr;
    // Counts every request dispatched, including 404s. It is atomic because the loop thread
    // increments it while tests read it.
    std::atomic<int> requests{0};

private:
    static void Dispatch(evhttp_request* ARequest, void* ASelf)
    {
        auto* self = static_cast<TestHttpServer*>(ASelf);
        ++self->requests;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // Lookup is by the full request URI, so a query string has to appear in the registered
            // path.
            auto it = self->routes.find(evhttp_request_get_uri(ARequest));
            if (it != self->routes.end())
                handler = it->second;
        }
        // The handler is copied out and called after the lock is released, so a handler that calls
        // Route does not deadlock on the mutex.
        if (handler)
            handler(ARequest);
        else
            evhttp_send_error(ARequest, 404, "Not Found");
    }

    evhttp* http = nullptr;
    evhttp_bound_socket* socket = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, Handler> routes;
};

} // namespace zlmtest
