#pragma once
// Fixed-capacity ring of T guarded by its own mutex. Byte decoders use
// CircularBuffer<char> to gather port fragments and cut frames out of them
// (peek with first/get_bytes, then drop_bytes what was consumed); producers
// and the one consumer may run on different threads. Nothing allocates after
// construction.

#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <type_traits>

template <typename T>
class CircularBuffer
{
public:
    // Copies *src into *dst; null copies with T's assignment.
    typedef void (*COPY_FUNCPTR)(T* dst, const T* src);

    explicit CircularBuffer(uint32_t size, COPY_FUNCPTR copyFunc = nullptr)
        : m_pData(new T[size]), m_size(size), m_copyFuncPtr(copyFunc)
    {
        if (MutexAttr::pthread_mutex_robust_init(&m_mutex) != 0) {
            Log << "ERROR: failed to initialize CircularBuffer mutex" << std::endl;
            pthread_mutex_init(&m_mutex, nullptr);
        }
    }
    virtual ~CircularBuffer()
    {
        delete[] m_pData;
        m_pData = nullptr;
        pthread_mutex_destroy(&m_mutex);
    }
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Stores a copy of *elem; false (nothing stored) when full.
    bool push(const T* elem)
    {
        Lock l(m_mutex);
        if (m_count >= m_size)
            return false;
        copy(&m_pData[m_head], elem);
        if (++m_head == m_size)
            m_head = 0;
        ++m_count;
        return true;
    }

    // Takes the oldest element; false when empty.
    bool pop(T* elem)
    {
        Lock l(m_mutex);
        if (m_count == 0)
            return false;
        copy(elem, &m_pData[m_tail]);
        if (++m_tail == m_size)
            m_tail = 0;
        --m_count;
        return true;
    }

    // Copies the oldest element without removing it; false when empty.
    bool first(T* elem)
    {
        Lock l(m_mutex);
        if (m_count == 0)
            return false;
        copy(elem, &m_pData[m_tail]);
        return true;
    }

    uint32_t count()
    {
        Lock l(m_mutex);
        return m_count;
    }

    size_t getFree()
    {
        Lock l(m_mutex);
        return m_size - m_count;
    }

    // Byte buffers: stores all n bytes or none (false when they do not fit).
    bool push_multiple(const char* data, size_t n)
    {
        static_assert(std::is_same<T, char>::value, "push_multiple is for byte buffers");
        Lock l(m_mutex);
        if (n > size_t(m_size - m_count))
            return false;
        if (n == 0)
            return true;
        size_t firstPart = std::min(n, size_t(m_size - m_head));
        memcpy(m_pData + m_head, data, firstPart);
        memcpy(m_pData, data + firstPart, n - firstPart);
        updateIndex(m_head, n);
        m_count += uint32_t(n);
        return true;
    }

    // Byte buffers: copies the oldest min(count, max) bytes into buf without
    // removing them; len tells how many.
    bool get_bytes(char* buf, size_t max, size_t& len)
    {
        static_assert(std::is_same<T, char>::value, "get_bytes is for byte buffers");
        Lock l(m_mutex);
        len = std::min(size_t(m_count), max);
        size_t firstPart = std::min(len, size_t(m_size - m_tail));
        memcpy(buf, m_pData + m_tail, firstPart);
        memcpy(buf + firstPart, m_pData, len - firstPart);
        return true;
    }

    // Removes the oldest min(n, count) elements.
    bool drop_bytes(size_t n)
    {
        Lock l(m_mutex);
        size_t drop = std::min(n, size_t(m_count));
        updateIndex(m_tail, drop);
        m_count -= uint32_t(drop);
        return true;
    }

private:
    struct Lock {
        pthread_mutex_t& m;
        explicit Lock(pthread_mutex_t& mutex) : m(mutex) { pthread_mutex_lock(&m); }
        ~Lock() { pthread_mutex_unlock(&m); }
    };

    void copy(T* dst, const T* src)
    {
        if (m_copyFuncPtr)
            m_copyFuncPtr(dst, src);
        else
            *dst = *src;
    }

    void updateIndex(uint32_t& index, size_t n)
    {
        if (m_size)
            index = uint32_t((index + n) % m_size);
    }

    T* m_pData;
    uint32_t m_size;
    uint32_t m_head = 0;
    uint32_t m_tail = 0;
    pthread_mutex_t m_mutex;
    COPY_FUNCPTR m_copyFuncPtr;
    uint32_t m_count = 0;
};
