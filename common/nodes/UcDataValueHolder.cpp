/*
 * Keeps a node's dashboard values in two places: the node's own list, in declaration order and
 * guarded by m_ucDataValueMutex, and a process-wide index with one slot per identifier, guarded by
 * m_ucDataValueMapMutex. A declaration checks its arguments and the room left, builds the value,
 * then enters it in the list and after that in the index; the two mutexes are taken one after the
 * other, not nested. Saved settings must be loaded before the declarations, because a value looks
 * itself up in them while it is being declared. The web-side reads go through the index alone.
 */
#include "nodes/UcDataValueHolder.h"

#include "Application.h"
#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The identifier is the slot number, and a null slot means that no value currently holds that
// identifier.
UcDataValue* UcDataValueHolder::m_ucDataValueMap[UcDataValueHolder::MAX_UC_DATA_VALUES_TOTAL] = {};
pthread_mutex_t UcDataValueHolder::m_ucDataValueMapMutex;
bool UcDataValueHolder::m_ucDataValueMapMutex_initialized = false;

namespace {
pthread_once_t indexMutexOnce = PTHREAD_ONCE_INIT;
} // namespace

void UcDataValueHolder::initIndexMutex()
{
    // The index mutex is shared by all nodes, so pthread_once lets the first caller initialize it
    // and makes concurrent callers wait until that is done. Static functions call this too, since
    // they can run before any node exists.
    pthread_once(&indexMutexOnce, [] {
        if (MutexAttr::pthread_mutex_robust_init(&m_ucDataValueMapMutex) == 0)
            m_ucDataValueMapMutex_initialized = true;
        else
            Application::notifyConstructorError("NodeBase:NodeBase: failed to initialize m_ucDataValueMapMutex\n");
    });
}

UcDataValueHolder::UcDataValueHolder()
{
    initIndexMutex();
    if (MutexAttr::pthread_mutex_robust_init(&m_ucDataValueMutex) != 0)
        Application::notifyConstructorError("NodeBase:NodeBase: failed to initialize m_ucDataValueMutex\n");
}

UcDataValueHolder::~UcDataValueHolder()
{
    // Values that outlive their node (their owner deletes them later) must not
    // reach back into it.
    {
        // The inner block releases the lock before pthread_mutex_destroy, because destroying a
        // locked mutex is undefined behaviour. The values are only detached here, not deleted.
        MutexLock lock(m_ucDataValueMutex);
        for (uint8_t k = 0; k < m_nbUcDataValue; ++k)
            m_pUcDataValue[k]->detachFromParent();
        m_nbUcDataValue = 0;
    }
    pthread_mutex_destroy(&m_ucDataValueMutex);
}

// Default hook: a refused declaration has no further effect on the node beyond the log line
// written by refuse().
void UcDataValueHolder::onUcDeclarationRefused(const std::string&) {}

// ---- Declarations --------------------------------------------------------------------

void UcDataValueHolder::refuse(const std::string& reason)
{
    Log << "ERROR, " << getName() << ": " << reason << std::endl;
    onUcDeclarationRefused(reason);
}

// An early check that avoids building a value which cannot be kept. It reserves nothing: the lock
// is released before the value is constructed, so enlist() checks both limits again.
bool UcDataValueHolder::roomForValue(const std::string& name)
{
    uint8_t count;
    {
        MutexLock lock(m_ucDataValueMutex);
        count = m_nbUcDataValue;
    }
    if (count >= MAX_UC_DATA_VALUES) {
        refuse("too many dashboard values, " + name + " refused (at most 64 per node)");
        return false;
    }
    if (UcDataValue::getNbUcVariables() >= UcDataValue::MAX_UC_VALUES) {
        Log << "ERROR: Overall maximum number of UC variables reached" << std::endl;
        refuse("no dashboard value identifier left for " + name);
        return false;
    }
    return true;
}

// Takes over a freshly built value. On success the caller gets the pointer and remains responsible
// for deleting it; on refusal the value is deleted here and null is returned.
template <typename T>
T* UcDataValueHolder::enlist(T* value)
{
    // A value built after the identifiers ran out carries INVALID_ID (65535), which would index
    // far outside the map.
    if (value->getId() >= MAX_UC_DATA_VALUES_TOTAL) {
        // Another thread took the last identifiers meanwhile.
        value->detachFromParent();
        delete value;
        refuse("no dashboard value identifier left");
        return nullptr;
    }
    {
        MutexLock lock(m_ucDataValueMutex);
        if (m_nbUcDataValue >= MAX_UC_DATA_VALUES) {
            // The parent pointer is cleared before the delete because m_ucDataValueMutex is held
            // here and forget() takes that same mutex.
            value->detachFromParent();
            delete value;
            value = nullptr;
        } else {
            m_pUcDataValue[m_nbUcDataValue++] = value;
        }
    }
    // The refusal is reported only after the list mutex is released, so that an
    // onUcDeclarationRefused() override may call methods that lock it, such as getNbUcDataValue().
    if (!value) {
        refuse("too many dashboard values (at most 64 per node)");
        return nullptr;
    }
    initIndexMutex();
    MutexLock lock(m_ucDataValueMapMutex);
    // From here on other threads can reach the value by its identifier, so this comes last, once
    // it is fully constructed and listed.
    m_ucDataValueMap[value->getId()] = value;
    return value;
}

BooleanUcDataValue* UcDataValueHolder::declareBooleanUcDataValue(const std::string& name, bool initial, bool save)
{
    if (!roomForValue(name))
        return nullptr;
    return enlist(new BooleanUcDataValue(name, this, initial, save));
}

StringUcDataValue* UcDataValueHolder::declareStringUcDataValue(const std::string& name, const std::string& initial,
                                                               bool save)
{
    if (!roomForValue(name))
        return nullptr;
    return enlist(new StringUcDataValue(name, this, initial, save));
}

ScalarUcDataValue* UcDataValueHolder::declareScalarUcDataValue(const std::string& name, bool save, int32_t initial,
                                                               int32_t min, int32_t max, int32_t step,
                                                               const PredefValues& list)
{
    // The step matters only without a pick list: step 0 is refused with an empty list but accepted
    // with a list of three entries.
    if (list.nbPv == 0 && step < 1) {
        refuse("step of " + name + " must be above 0");
        return nullptr;
    }
    if (!roomForValue(name))
        return nullptr;
    return enlist(new ScalarUcDataValue(name, this, save, initial, min, max, step, list));
}

ScalarUcDataValue* UcDataValueHolder::declareScalarUcDataValue(const std::string& name, bool save, uint8_t decimals,
                                                               float initial, float min, float max, float step,
                                                               const PredefValues& list)
{
    // Written as a negated comparison so that NaN is refused as well, since NaN > 0 is false;
    // isfinite() then rules out infinity.
    if (list.nbPv == 0 && !(step > 0.0f && std::isfinite(step))) {
        refuse("step of " + name + " must be above 0");
        return nullptr;
    }
    if (!roomForValue(name))
        return nullptr;
    return enlist(new ScalarUcDataValue(name, this, save, decimals, initial, min, max, step, list));
}

TableUcDataValue* UcDataValueHolder::declareTableUcDataValue(const std::string& name, bool save,
                                                             const float* initial, uint8_t rows, uint8_t columns)
{
    if (!roomForValue(name))
        return nullptr;
    return enlist(new TableUcDataValue(name, this, save, initial, rows, columns));
}

// Takes the value out of the node's list without deleting it; a value that is not listed changes
// nothing.
void UcDataValueHolder::forget(const UcDataValue* value)
{
    {
        MutexLock lock(m_ucDataValueMutex);
        for (uint8_t k = 0; k < m_nbUcDataValue; ++k) {
            if (m_pUcDataValue[k] == value) {
                // Closes the gap while keeping declaration order. With 5 values and k = 1, the 5 -
                // 1 - 1 = 3 pointers in slots 2 to 4 move to slots 1 to 3, then slot 4 is cleared
                // and the count becomes 4.
                memmove(&m_pUcDataValue[k], &m_pUcDataValue[k + 1], sizeof(UcDataValue*) * (m_nbUcDataValue - k - 1));
                m_pUcDataValue[--m_nbUcDataValue] = nullptr;
                break;
            }
        }
    }
}

void UcDataValueHolder::unindex(const UcDataValue* value)
{
    UcDataValueId id = value->getId();
    if (id < MAX_UC_DATA_VALUES_TOTAL) {
        initIndexMutex();
        MutexLock lock(m_ucDataValueMapMutex);
        // The slot is cleared only if it still holds this very value, so an entry of another value
        // under the same identifier survives.
        if (m_ucDataValueMap[id] == value)
            m_ucDataValueMap[id] = nullptr;
    }
}

uint8_t UcDataValueHolder::getNbUcDataValue() const
{
    MutexLock lock(m_ucDataValueMutex);
    return m_nbUcDataValue;
}

UcDataValue* UcDataValueHolder::findUcDataValue(const std::string& name) const
{
    MutexLock lock(m_ucDataValueMutex);
    // If two values share a name, the one declared first is returned.
    for (uint8_t k = 0; k < m_nbUcDataValue; ++k)
        if (m_pUcDataValue[k]->getName() == name)
            return m_pUcDataValue[k];
    return nullptr;
}

// ---- Saved settings ----------------------------------------------------------------

bool UcDataValueHolder::getUcValueFromConf()
{
    // When the node has no saved section, the settings already held are left as they were.
    Json::Value conf = Configuration::getConfOf(getName());
    if (!conf.isObject() || !conf.isMember(Configuration::UCDATA_FIELD_NAME))
        return false;
    m_UcDataPersistentJson = conf[Configuration::UCDATA_FIELD_NAME];
    return true;
}

void UcDataValueHolder::setUcDataPersistentJson(const Json::Value& saved)
{
    m_UcDataPersistentJson = saved;
}

// Builds the array that getUcValue() reads back: one single-member object per value, such as
// [{"gain": {"value": "0.5"}}], in declaration order.
Json::Value UcDataValueHolder::getUcNodeDatJsonForConf() const
{
    Json::Value out(Json::arrayValue);
    MutexLock lock(m_ucDataValueMutex);
    for (uint8_t k = 0; k < m_nbUcDataValue; ++k) {
        Json::Value entry(Json::objectValue);
        entry[m_pUcDataValue[k]->getName()] = m_pUcDataValue[k]->toConfJson();
        out.append(entry);
    }
    return out;
}

// Looks up one saved setting and converts it to the requested type. False tells the caller to keep
// its default. Elements without this name or without a "value" member are skipped, and the first
// one that has both decides the result, even if its conversion fails. The rows and columns
// pointers may be null.
bool UcDataValueHolder::getUcValue(const std::string& name, DataValue::DataType type, ValueUnion* out,
                                   uint8_t* rows, uint8_t* columns) const
{
    if (!m_UcDataPersistentJson.isArray())
        return false;
    for (const Json::Value& element : m_UcDataPersistentJson) {
        if (!element.isObject() || !element.isMember(name))
            continue;
        const Json::Value& member = element[name];
        if (!member.isObject() || !member.isMember("value"))
            continue;
        const Json::Value& saved = member["value"];
        // Numbers and booleans are accepted beside texts and handled through their text form. A
        // JSON null silently means the default, while an object or array is also logged.
        if (!saved.isString() && !saved.isNumeric() && !saved.isBool()) {
            if (!saved.isNull())
                Log << "Configuration error: " << getName() << " UserControlledData of " << name
                    << ": \"value\" is not a text, the default is used" << std::endl;
            return false;
        }
        std::string text = saved.asString();
        // A saved number is read whole, and must fit the value: "2abc" is no
        // 2, and an infinity or NaN would pass every bound check.
        const auto notOfItsKind = [&](const char* what) {
            Log << "Configuration error: " << getName() << " UserControlledData of " << name << ": \"value\" \""
                << Utils::utf8Prefix(text, 40) << "\" is not " << what << ", the default is used" << std::endl;
            return false;
        };
        switch (type) {
        case DataValue::Boolean:
            // Only the exact text "true" gives true; "True" or "1" gives false, without a message.
            out->b = text == "true";
            return true;
        case DataValue::Integer: {
            long long n = 0;
            // Reading into a long long lets the range be tested before narrowing: 3000000000 is
            // read whole and then refused, where a direct cast to int32_t would change its value.
            if (Utils::readDecimal(text, n) != Utils::DecimalText::NUMBER || n < INT32_MIN || n > INT32_MAX)
                return notOfItsKind("a whole number");
            out->i = int32_t(n);
            return true;
        }
        case DataValue::Float: {
            const char* begin = text.c_str();
            char* end = nullptr;
            const float f = strtof(begin, &end);
            // Trailing blanks are stepped over, so "0.5 " reads as 0.5, while "0.5x" stops at the
            // x and is refused. A text such as "1e50" overflows to infinity and fails the
            // isfinite() test.
            while (end && (*end == ' ' || *end == '\t'))
                ++end;
            if (end == begin || *end != '\0' || !std::isfinite(f))
                return notOfItsKind("a finite number");
            out->f = f;
            return true;
        }
        case DataValue::String:
            UcDataValue::copyText(out->s, text);
            return true;
        case DataValue::FloatTable: {
            uint8_t r = 0, c = 0;
            // Rows of differing lengths are not refused here, because sameRowLength is false.
            if (!UcDataValue::parseTableText(text, out->floatTable, r, c, false)) {
                Log << "ERROR, " << getName() << ": saved table " << name << " is not a table: " << text
                    << std::endl;
                return false;
            }
            if (rows)
                *rows = r;
            if (columns)
                *columns = c;
            return true;
        }
        default:
            return false;
        }
    }
    return false;
}

// ---- Index -----------------------------------------------------------------------------

UcDataValue* UcDataValueHolder::getUcDataValue(UcDataValueId id)
{
    if (id >= MAX_UC_DATA_VALUES_TOTAL)
        return nullptr;
    initIndexMutex();
    MutexLock lock(m_ucDataValueMapMutex);
    return m_ucDataValueMap[id];
}

Json::Value UcDataValueHolder::getUcDataValueJson(bool summary)
{
    Json::Value out(Json::arrayValue);
    initIndexMutex();
    // The lock is held for the whole walk: unindex() needs the same mutex, so no value can leave
    // the index while its JSON is being built.
    MutexLock lock(m_ucDataValueMapMutex);
    for (UcDataValueId id = 0; id < MAX_UC_DATA_VALUES_TOTAL; ++id)
        if (m_ucDataValueMap[id])
            out.append(m_ucDataValueMap[id]->toJson(summary));
    return out;
}

Json::Value UcDataValueHolder::getUcDataValueJson(UcDataValueId id, bool summary)
{
    // An empty array stands for "no such value", both for an identifier out of range and for an
    // empty slot.
    if (id >= MAX_UC_DATA_VALUES_TOTAL)
        return Json::Value(Json::arrayValue);
    initIndexMutex();
    MutexLock lock(m_ucDataValueMapMutex);
    if (!m_ucDataValueMap[id])
        return Json::Value(Json::arrayValue);
    return m_ucDataValueMap[id]->toJson(summary);
}
