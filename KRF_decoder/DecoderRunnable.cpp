/*
 * Runs one Decoder that it owns as a thread pool task, then calls an optional completion function.
 */
#include "DecoderRunnable.h"

#include "Decoder.h"

DecoderRunnable::DecoderRunnable(Decoder* decoder, CompletionFunction onComplete)
    : m_decoder(decoder), m_onComplete(onComplete)
{
    setAutoDelete(false);
}

DecoderRunnable::~DecoderRunnable() { delete m_decoder; }

void DecoderRunnable::run()
{
    m_decoder->run();
    if (m_onComplete)
        m_onComplete(this);
}
