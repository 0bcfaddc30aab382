#pragma once
// Checks of numeric parameters of a node's topology object: bounds that must
// be ordered, values that must reach a minimum. Problems are reported through
// the node state and the caller goes on with the stored numbers.

#include <json/value.h>
#include <string>

class Node;

class InputChecker
{
public:
    enum class MinMaxOkCondition { None = 0, MaxGreaterOrEqualMin = 1, MaxGreaterMin = 2 };
    enum class MinMaxOverwriteMethod { None = 0, ChangeMin = 1, ChangeMax = 2 };
    enum class LoggingMethod { None = 0, Warning = 1, PersistentWarning = 2, Error = 3, PersistentError = 4 };

    // Reads minName and maxName (text or number, 0 when absent) into min and
    // max; when the condition fails, overwrites as asked, reports, and gives
    // false. A number that single precision cannot hold reads 0 and is
    // reported as a configuration error naming its key.
    static bool getMinMax(Node* node, const Json::Value& object, const std::string& minName,
                          const std::string& maxName, float& min, float& max, MinMaxOkCondition condition,
                          LoggingMethod method, MinMaxOverwriteMethod overwrite, float delta);
    // Reads `name`; below `minimum` it stores the minimum (overwrite) or the
    // value read, reports, and gives false. A number that single precision
    // cannot hold stores the minimum and is reported naming its key.
    static bool getValueGreaterThan(Node* node, const Json::Value& object, const std::string& name, float minimum,
                                    float& value, LoggingMethod method, bool overwrite);
    static void log(Node* node, const std::string& message, LoggingMethod method);
};
