#pragma once

#include <cstddef>
#include <cstdint>

// Splits one fuzz input into a payload and the sizes of the pieces it is handed on in, so that
// the fuzzer chooses the block boundaries along with the bytes. The sizes sit at the end:
//   payload | n sizes, 2 bytes each, little-endian, size = value + 1 | one byte, n = byte % 8
// With n = 0 the payload goes in one piece. The sizes are used in turn, from the first again
// when they run out; the last piece takes what is left.
class TFuzzInput
{
public:
    TFuzzInput(const uint8_t* AData, size_t ASize) : m_data(AData)
    {
        if (ASize == 0)
            return;
        size_t count = AData[ASize - 1] % 8;
        if (2 * count > ASize - 1)
            count = (ASize - 1) / 2;
        m_payloadSize = ASize - 1 - 2 * count;
        m_sizes = AData + m_payloadSize;
        m_sizeCount = count;
    }

    const uint8_t* Payload() const { return m_data; }
    size_t PayloadSize() const { return m_payloadSize; }
    size_t PieceSizeCount() const { return m_sizeCount; }

    // Calls AHandle(data, size) for every piece in order until it returns false. An empty
    // payload is one empty piece.
    template<class THandler>
    void ForEachPiece(THandler AHandle) const
    {
        size_t at = 0;
        size_t turn = 0;
        do {
            size_t size = m_payloadSize - at;
            if (m_sizeCount > 0) {
                const uint8_t* bytes = m_sizes + 2 * (turn++ % m_sizeCount);
                const size_t wanted = static_cast<size_t>(bytes[0] | (bytes[1] << 8)) + 1;
                if (wanted < size)
                    size = wanted;
            }
            if (!AHandle(m_data + at, size))
                return;
            at += size;
        } while (at < m_payloadSize);
    }

private:
    const uint8_t* m_data;
    size_t m_payloadSize = 0;
    const uint8_t* m_sizes = nullptr;
    size_t m_sizeCount = 0;
};
