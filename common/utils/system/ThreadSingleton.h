#pragma once
// The singleton pattern of the service threads: create() makes and starts the
// one thread, destroy() stops (waking it), joins and deletes it. T derives
// from Thread and from ThreadSingleton<T>, and befriends ThreadSingleton<T>
// when its constructor is private.

template <typename T>
class ThreadSingleton
{
public:
    static T* create()
    {
        if (!m_pInstance) {
            m_pInstance = new T();
            m_pInstance->start();
        }
        return m_pInstance;
    }
    static void destroy()
    {
        if (m_pInstance) {
            m_pInstance->stop();
            m_pInstance->join();
            delete m_pInstance;
            m_pInstance = nullptr;
        }
    }
    static T* instance() { return m_pInstance; }

protected:
    static T* m_pInstance;
};

template <typename T>
T* ThreadSingleton<T>::m_pInstance = nullptr;
