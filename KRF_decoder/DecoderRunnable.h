#pragma once
// One decoding on a worker of Qt's global thread pool (or, for several
// recordings in turn, on the window's thread). The window owns the runnable
// and the runnable its decoder; the pool never deletes it.

#include <QRunnable>

class Decoder;

class DecoderRunnable : public QRunnable
{
public:
    typedef void (*CompletionFunction)(DecoderRunnable* runnable);

    // Takes `decoder`.
    DecoderRunnable(Decoder* decoder, CompletionFunction onComplete);
    ~DecoderRunnable() override;
    DecoderRunnable(const DecoderRunnable&) = delete;
    DecoderRunnable& operator=(const DecoderRunnable&) = delete;

    // The decoder's run(), then the completion function.
    void run() override;

    Decoder* m_decoder;
    CompletionFunction m_onComplete;
};
