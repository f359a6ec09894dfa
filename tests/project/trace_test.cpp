// The render timeline: spans recorded per thread come out as a Chrome trace
// document, each thread under its name, and nothing is kept while the
// timeline is off.
#include "project/trace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "project/json.hpp"

namespace vtr::trace {
namespace {

double number(const json::Value* v) {
    double out = -1;
    if (v == nullptr || !json::read(*v, out)) ADD_FAILURE() << "not a number";
    return out;
}

// The spans of the document by thread name: the names of their events, in order.
std::map<std::string, std::vector<std::string>> spans_by_thread(const std::string& text) {
    Result<json::Value> doc = json::parse(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error());
    if (!doc) return {};
    std::map<double, std::string> thread_names;
    std::map<std::string, std::vector<std::string>> out;
    const json::Value* events = doc->find("traceEvents");
    EXPECT_TRUE(events && events->is_array());
    if (!events) return {};
    for (const json::Value& e : events->items) {
        if (e.find("ph")->string == "M") thread_names[number(e.find("tid"))] = e.find("args")->find("name")->string;
    }
    for (const json::Value& e : events->items) {
        if (e.find("ph")->string != "X") continue;
        EXPECT_GE(number(e.find("dur")), 0.0);
        EXPECT_GE(number(e.find("tdur")), 0.0);
        out[thread_names[number(e.find("tid"))]].push_back(e.find("name")->string);
    }
    return out;
}

TEST(Trace, EachThreadsSpansComeOutUnderItsNameAndNothingIsKeptWhileOff) {
    { const Span ignored("before"); }
    start();
    name_thread("hoofd");
    {
        Steps steps("eerste");
        steps.next("tweede");
    }
    std::thread([] {
        name_thread("helper");
        const Span span("werk \"quoted\"");
    }).join();
    stop();
    { const Span ignored("after"); }

    const std::map<std::string, std::vector<std::string>> spans = spans_by_thread(chrome_json());
    EXPECT_EQ(spans, (std::map<std::string, std::vector<std::string>>{
                         {"hoofd", {"eerste", "tweede"}},
                         {"helper", {"werk \"quoted\""}},
                     }));

    // A new start forgets what was recorded before.
    start();
    stop();
    EXPECT_TRUE(spans_by_thread(chrome_json()).empty());
}

}  // namespace
}  // namespace vtr::trace
