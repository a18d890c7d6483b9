#pragma once

class InputStream;
class OutputStream;

// Records that decode themselves from a stream. Read returns false when the
// stream ran short or a bound was exceeded; the record then holds what was
// read so far.
class StreamReadable {
public:
    virtual ~StreamReadable() = default;
    virtual bool Read(InputStream& stream) = 0;
};

// Records that encode themselves into a stream.
class StreamWritable {
public:
    virtual ~StreamWritable() = default;
    virtual bool Write(OutputStream& stream) const = 0;
};

class Persistent : public StreamReadable, public StreamWritable {};
