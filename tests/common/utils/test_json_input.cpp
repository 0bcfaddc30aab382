// Outside JSON read with bounded nesting: deep texts are refused with a
// reason, on a thread with a small stack too, and never throw.
#include "utils/JsonInput.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sstream>
#include <string>

namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// objects(2) is {"a":{"a":1}}: the innermost value is a number, so the depth counts the braces
// alone.
std::string objects(size_t depth)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

// Parses on a thread whose stack is as small as a web server worker's can be
// (the deep texts here used to exhaust such a stack).
bool parseOnSmallStack(const std::string& text, std::string& errors)
{
    // Carries arguments and result through the single pointer a thread takes. It lives in this
    // frame, so the join below must come before the return.
    struct Job {
        const std::string* text;
        std::string* errors;
        bool ok;
    } job{&text, &errors, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* arg) -> void* {
            Job* j = static_cast<Job*>(arg);
            Json::Value v;
            j->ok = JsonInput::parse(*j->text, v, *j->errors);
            return nullptr;
        },
        &job);
    // The attributes are needed only while the thread is created.
    pthread_attr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    // Without a thread there is nothing to join, and ok stays false.
    if (rc == 0)
        pthread_join(t, nullptr);
    return job.ok;
}

} // namespace

TEST(JsonInput, NestingUpToTheLimitIsReadDeeperIsRefused)
{
    // 64 levels are the deepest accepted, and 65 below is the first refused.
    for (size_t depth : {1u, 2u, 63u, 64u}) {
        SCOPED_TRACE(depth);
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(JsonInput::parse(arrays(depth), v, errors)) << errors;
        EXPECT_TRUE(JsonInput::parse(objects(depth), v, errors)) << errors;
        EXPECT_TRUE(v.isObject());
    }
    // Unclosed texts too: the depth is refused before the parser runs.
    for (size_t depth : {65u, 220u, 300u, 1000u, 100000u}) {
        for (const std::string& text : {arrays(depth), objects(depth), std::string(depth, '['),
                                        std::string("{\"a\":") + std::string(depth, '[')}) {
            SCOPED_TRACE(std::to_string(depth) + " " + text.substr(0, 8));
            std::string errors;
            EXPECT_FALSE(parseOnSmallStack(text, errors));
            EXPECT_EQ(errors, "nesting deeper than 64 levels");
            // Starts as 5, so a null afterwards shows that the refusal reset it.
            Json::Value v(5);
            EXPECT_FALSE(JsonInput::parse(text, v, errors));
            EXPECT_TRUE(v.isNull()) << "nothing is kept of a refused text";
        }
    }
}

TEST(JsonInput, BracketsInTextsAndCommentsDoNotNest)
{
    // A JSON text with an escaped quote in its middle. A scan that took that quote for the end
    // would count the 500 braces behind it as nesting.
    const std::string deepText = "\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"";
    const std::string cases[] = {
        "[" + deepText + "]",
        "{\"k\": " + deepText + "}",
        "// " + std::string(500, '[') + "\n[1]",
        "/* " + std::string(500, '{') + " */ {\"a\": 1}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        Json::Value v;
        std::string errors;
        JsonInput::Options options;
        options.collectComments = true;
        EXPECT_TRUE(JsonInput::parse(text, v, errors, options)) << errors;
    }
    EXPECT_EQ(JsonInput::nestingDepth(deepText.data(), deepText.data() + deepText.size()), 0u);
}

TEST(JsonInput, OrdinaryRefusalsAndOptions)
{
    Json::Value v;
    std::string errors;
    EXPECT_FALSE(JsonInput::parse("{\"a\":", v, errors));
    EXPECT_FALSE(errors.empty());
    // Text after the first value is accepted by default and refused only with failIfExtra.
    EXPECT_TRUE(JsonInput::parse("{} {}", v, errors));
    JsonInput::Options strict;
    strict.failIfExtra = true;
    EXPECT_FALSE(JsonInput::parse("{} {}", v, errors, strict));
    std::istringstream in(R"({"a": [1, 2]})");
    ASSERT_TRUE(JsonInput::parse(in, v, errors)) << errors;
    EXPECT_EQ(v["a"][1].asInt(), 2);
    // The stream form has the same limit and gives the same reason.
    std::istringstream deep(std::string(100000, '['));
    EXPECT_FALSE(JsonInput::parse(deep, v, errors));
    EXPECT_EQ(errors, "nesting deeper than 64 levels");
}

TEST(JsonInput, AStreamIsReadWholeWhateverItsLength)
{
    // Texts around the sizes a reader takes at a time, and one far longer.
    for (size_t length : {size_t(0), size_t(1), size_t(16371), size_t(16372), size_t(16373), size_t(40000),
                          size_t(3000000)}) {
        SCOPED_TRACE(length);
        // The wrapping adds 13 characters, so a length of 16371 makes 16384 in all and the next
        // two go just past it. The trailing spaces do not count as extra under failIfExtra.
        const std::string text = "{\"t\":\"" + std::string(length, 'x') + "\"}" + std::string(5, ' ');
        std::istringstream in(text);
        Json::Value v;
        std::string errors;
        JsonInput::Options strict;
        strict.failIfExtra = true;
        ASSERT_TRUE(JsonInput::parse(in, v, errors, strict)) << errors;
        EXPECT_EQ(v["t"].asString().size(), length);
    }
}

// A refusal says where and what on one line of printable text, however long
// or strange the piece of input it quotes.
TEST(JsonInput, ReasonsAreOneLineWithThePositionAndWhatWasWrong)
{
    struct Case {
        std::string text;
        std::string reason;
    };
    // The column is one-based and points at the offending character: the second comma in the
    // second line of the second text is column 4, and an input that ends early is reported one
    // past its last character. A very long number is cut and its full length given, and the byte
    // ff is not quoted.
    const Case cases[] = {
        {"{\"a\":", "Line 1, Column 6: Syntax error: value, object or array expected."},
        {"[1,\n 2,, 3]", "Line 2, Column 4: Syntax error: value, object or array expected."},
        {std::string(1000000, '7'),
         "Line 1, Column 1: '7777777777777777777777777777777777777777...' (1000000 characters) is not a number."},
        {"[\"\\ud800\"]", "Line 1, Column 2: additional six characters expected to parse unicode surrogate pair. "
                          "See Line 1, Column 9 for detail."},
        {"[1e400]", "Line 1, Column 2: '1e400' is not a number."},
        {"[1,\xff]", "Line 1, Column 4: Syntax error: value, object or array expected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Json::Value v;
        std::string errors;
        EXPECT_FALSE(JsonInput::parse(c.text, v, errors));
        EXPECT_EQ(errors, c.reason);
        EXPECT_TRUE(v.isNull());
    }
}

// The count of values that a topology's limit is held against: exact for
// JSON, strings and comments skipped.
TEST(JsonInput, ValuesAreCountedAsTheParserWouldMakeThem)
{
    // Each array, object and scalar counts as one, and keys do not. The nested case has the outer
    // array, [1] with its 1, the empty array, the object, [2,3] with its two numbers and the empty
    // object, which makes 9.
    struct Case {
        const char* text;
        size_t values;
    };
    const Case cases[] = {
        {"", 0},
        {"  5 ", 1},
        {"\"a,b[c{\"", 1},
        {"[]", 1},
        {"{}", 1},
        {"[1,2,3]", 4},
        {"[ [1], [ ] ,{\"a\":[2,3],\"b\":{}}]", 9},
        {"{\"k\\\"[,\":\"v,]\"}", 2},
        {"// a, comment\n[1, /* 2, 3 */ 4]", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        EXPECT_EQ(JsonInput::valueCount(text.data(), text.data() + text.size(), 1000), c.values);
    }
    // Counting stops past the limit.
    const std::string many = "[" + std::string(2000000, '0') + "]";
    std::string list = "[0";
    for (int i = 0; i < 100000; ++i)
        list += ",0";
    list += "]";
    // The array itself and 100001 zeros.
    EXPECT_EQ(JsonInput::valueCount(list.data(), list.data() + list.size(), 1000000), 100002u);
    // With a limit of 50 the count stops at 51, which is enough to tell that the limit is passed.
    EXPECT_EQ(JsonInput::valueCount(list.data(), list.data() + list.size(), 50), 51u);
    // Two million digits are one number, so the length of the text does not matter, only the array
    // and its one value.
    EXPECT_EQ(JsonInput::valueCount(many.data(), many.data() + many.size(), 10), 2u);
}
