// Bridge answers that arrive after their page has gone, in the real window under
// a display (Xvfb in CI). The page sends commands the host keeps pending; the
// page then reloads, goes to another page or origin, or loses its web process;
// only then do the answers come, from a worker: one resolved, one rejected, one
// dropped unanswered. The host must stay up and the page that follows must get
// its own answers through the bridge as before.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/asset_origin.h"
#include "platform/executor.h"
#include "platform/window/application.h"
#include "platform/window/main_window.h"
#include "tests/support/test_window_context.h"

namespace vantrel::platform {
namespace {

using nlohmann::json;

constexpr std::size_t held_count = 3;

// How the page that sent the pending commands goes away.
enum class Departure { reload, other_page, other_origin, renderer_end };
// When the pending commands are answered: at a main-frame load event of the
// departure, or once the web process has ended.
enum class Moment { started, committed, finished, renderer_ended };

struct Case {
    const char* name;
    Departure departure;
    Moment answer_at;
};

// After these the window holds no page of the asset origin; the test loads one.
bool leaves_asset_origin(Departure departure) {
    return departure == Departure::other_origin || departure == Departure::renderer_end;
}

struct Scene {
    Case scenario{};
    Application* app = nullptr;
    MainWindow* window = nullptr;
    bool asked = false;  // the first page was told to send the held commands
    std::vector<Reply> held;
    bool departed = false;
    bool departure_done = false;  // the departure's load finished, or the renderer ended
    bool answered = false;
    bool stale_answers_handed_over = false;
    bool returned = false;  // the test loaded an asset-origin page again
    bool next_page_loaded = false;
    bool checked = false;
    std::optional<json> next_page_answer;
    std::vector<std::string> problems;  // load failures, unexpected renderer ends
};

std::string asset_uri(const char* path) { return std::string(asset_origin) + path; }

void close_window(Scene& scene) { gtk_window_close(scene.window->window()); }

void on_next_page_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto& scene = *static_cast<Scene*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        scene.problems.push_back(std::string("next page's call failed: ") + error->message);
        g_error_free(error);
    } else {
        char* text = jsc_value_to_json(value, 0);
        scene.next_page_answer = json::parse(text != nullptr ? text : "null", nullptr, false);
        g_free(text);
        g_object_unref(value);
    }
    close_window(scene);
}

// Once the stale answers are with WebKit and the page that follows has loaded,
// that page calls the host itself.
void check_next_page(Scene& scene) {
    if (!scene.stale_answers_handed_over || !scene.next_page_loaded || scene.checked) return;
    scene.checked = true;
    webkit_web_view_call_async_javascript_function(
        scene.window->web_view(), "return await window.__vantrelHost.invoke('echo', { n: 2, text: 'é' });", -1, nullptr,
        nullptr, nullptr, nullptr, on_next_page_answer, &scene);
}

void return_to_asset_origin_when_ready(Scene& scene) {
    if (!leaves_asset_origin(scene.scenario.departure) || scene.returned || !scene.departure_done ||
        !scene.stale_answers_handed_over) {
        return;
    }
    scene.returned = true;
    webkit_web_view_load_uri(scene.window->web_view(), asset_uri("/again").c_str());
}

// Answers the held commands from a worker, the way slow commands answer. The
// marker posted after them runs once the bridge has handed them to WebKit.
void answer_held(Scene& scene) {
    scene.answered = true;
    scene.app->executor().post([&scene, held = std::move(scene.held)](std::stop_token) mutable {
        held[0].resolve({{"late", true}});
        held[1].reject("late failure");
        held.clear();  // the third is dropped unanswered
        post_to_ui([&scene] {
            scene.stale_answers_handed_over = true;
            return_to_asset_origin_when_ready(scene);
            check_next_page(scene);
        });
    });
}

void depart(Scene& scene) {
    scene.departed = true;
    WebKitWebView* view = scene.window->web_view();
    switch (scene.scenario.departure) {
        case Departure::reload: webkit_web_view_reload(view); break;
        case Departure::other_page: webkit_web_view_load_uri(view, asset_uri("/next").c_str()); break;
        case Departure::other_origin:
            webkit_web_view_load_html(view, "<p>elsewhere</p>", "http://127.0.0.1:9/elsewhere");
            break;
        case Departure::renderer_end: webkit_web_view_terminate_web_process(view); break;
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& scene = *static_cast<Scene*>(data);
    if (!scene.departed) {
        if (event == WEBKIT_LOAD_FINISHED && !scene.asked) {
            scene.asked = true;
            const std::string send_held = "for (let i = 0; i < " + std::to_string(held_count) +
                                          "; ++i) window.__vantrelHost.invoke('held', { i }).catch(() => {});";
            webkit_web_view_evaluate_javascript(view, send_held.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
        return;
    }
    const bool answer_now = (event == WEBKIT_LOAD_STARTED && scene.scenario.answer_at == Moment::started) ||
                            (event == WEBKIT_LOAD_COMMITTED && scene.scenario.answer_at == Moment::committed) ||
                            (event == WEBKIT_LOAD_FINISHED && scene.scenario.answer_at == Moment::finished);
    if (!scene.answered && answer_now) answer_held(scene);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (leaves_asset_origin(scene.scenario.departure) && !scene.returned) {
        scene.departure_done = true;
        return_to_asset_origin_when_ready(scene);
        return;
    }
    scene.next_page_loaded = true;
    check_next_page(scene);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    static_cast<Scene*>(data)->problems.push_back(std::string("load of ") + uri + " failed: " + error->message);
    return FALSE;
}

void on_renderer_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& scene = *static_cast<Scene*>(data);
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        scene.problems.push_back("the web process ended unasked");
        close_window(scene);
        return;
    }
    scene.departure_done = true;
    if (!scene.answered) answer_held(scene);
}

// One window's run of a case, in a fresh application.
void run_scene(const Case& scenario) {
    Scene scene;
    scene.scenario = scenario;
    WindowTimeout timeout(60);

    ApplicationBuilder builder;
    builder.command("held", [&scene](Invocation, Reply reply) {
        scene.held.push_back(std::move(reply));
        // Queued, so the page leaves after the bridge has taken the last message.
        if (scene.held.size() == held_count) post_to_ui([&scene] { depart(scene); });
    });
    builder.command("echo", [](Invocation invocation, Reply reply) {
        invocation.app.executor().post([args = invocation.args, reply](std::stop_token) { reply.resolve(args); });
    });
    builder.setup([&](Application& app) -> Status {
        scene.app = &app;
        scene.window = app.main_window();
        WebKitWebView* view = scene.window->web_view();
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &scene);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &scene);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_renderer_ended), &scene);
        timeout.arm(*scene.window);
        return {};
    });
    auto application = std::move(builder).build(test_window_context("<!doctype html><title>page</title><p>page</p>"));
    ASSERT_TRUE(application.ok()) << application.error();
    auto status = (*application)->run();

    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(scene.problems.empty()) << scene.problems.front();
    ASSERT_FALSE(timeout.timed_out()) << "stopped before the next page answered (answered: " << scene.answered
                                      << ", handed over: " << scene.stale_answers_handed_over
                                      << ", next page loaded: " << scene.next_page_loaded << ")";
    EXPECT_EQ(scene.next_page_answer, json({{"n", 2}, {"text", "é"}}));
}

// Every case in one process, window after window: what the bridge leaves behind
// after answering one window's pages must not harm the next window.
TEST(LateBridgeAnswer, LeavesTheHostRunningAndTheNextPageAnswered) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    const Case cases[] = {
        {"reload, answered at load start", Departure::reload, Moment::started},
        {"reload, answered at commit", Departure::reload, Moment::committed},
        {"reload, answered once loaded", Departure::reload, Moment::finished},
        {"other page, answered at load start", Departure::other_page, Moment::started},
        {"other page, answered at commit", Departure::other_page, Moment::committed},
        {"other page, answered once loaded", Departure::other_page, Moment::finished},
        {"other origin, answered at load start", Departure::other_origin, Moment::started},
        {"other origin, answered at commit", Departure::other_origin, Moment::committed},
        {"other origin, answered once loaded", Departure::other_origin, Moment::finished},
        {"web process ended", Departure::renderer_end, Moment::renderer_ended},
    };
    for (const Case& scenario : cases) {
        SCOPED_TRACE(scenario.name);
        run_scene(scenario);
    }
}

}  // namespace
}  // namespace vantrel::platform
