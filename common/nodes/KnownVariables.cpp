/*
 * Keeps a list of variable names with units under one mutex and renders it as JSON; when the mutex
 * could not be made, additions are dropped and the list reads empty.
 */
#include "nodes/KnownVariables.h"

#include "Application.h"
#include "utils/system/MutexAttr.h"

KnownVariables::KnownVariables(const char* owner)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_knowDataMutex) == 0)
        m_mutexOk = true;
    else
        Application::notifyConstructorError(std::string(owner) + ":" + owner +
                                            ": failed to initialize m_knowDataMutex\n");
}

KnownVariables::~KnownVariables()
{
    // Destroying a mutex that was never set up is undefined, hence the flag.
    if (m_mutexOk)
        pthread_mutex_destroy(&m_knowDataMutex);
}

void KnownVariables::add(std::string name, PhysicalUnit::UNIT unit)
{
    if (!m_mutexOk)
        return;
    MutexLock lock(m_knowDataMutex);
    m_knownData.push_front({std::move(name), unit});
}

Json::Value KnownVariables::toJson()
{
    Json::Value list(Json::arrayValue);
    if (!m_mutexOk)
        return list;
    // Held for the whole walk, so an addition waits until the list is complete.
    MutexLock lock(m_knowDataMutex);
    for (const Entry& known : m_knownData) {
        Json::Value item(Json::objectValue);
        item["name"] = known.name;
        item["unit"] = _unitSym(known.unit);
        list.append(item);
    }
    return list;
}
