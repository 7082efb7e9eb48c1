// File utility of the library: reads a whole file (or a range) into a buffer the object owns,
// writes or appends bytes, measures files, creates a directory path, and shows the open-file or
// save-file dialog. Every operation on the file stream runs under a guard: a stream failure
// becomes code -6013 with a text that names the operation and ends in "E_THROW_EXCEPT" (followed
// by " [message]" for a standard exception). Nothing is thrown to the caller.
//
// Paths may be written the Windows way ("C:\dir\file"); the platform layer maps them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

class stdFileStream {
public:
    stdFileStream();
    stdFileStream(const stdFileStream&) = delete;
    stdFileStream& operator=(const stdFileStream&) = delete;
    virtual ~stdFileStream();

    void FreeData();
    int GetErrorCode();
    std::string GetErrorMsg();

    // Opens the file with the standard open-mode bits; returns the code.
    int Open(std::string fileName, int openMode);
    int Close();
    // File size through the read / the write position; 0 on failure.
    std::uint32_t Count_IN();
    std::uint32_t Count_OUT();
    // Reads from the open file into a new read buffer (two bytes longer than the file).
    char* Read(unsigned* outLength, unsigned offset, unsigned count);
    int Setf(int flags);
    int Setf(int flags, int mask);
    int Setf_precision(int digits);
    // Writes at position (-1: the current one) and flushes; always 0, the outcome in the code.
    int Write(const char* data, int length, int position);
    int Write(const char* data, int length);
    int Write(std::string data);

    // Whole file (offset 0, count 0) or a range, read through the stream opened for reading.
    char* ReadFileData(unsigned* outLength, const char* fileName, unsigned offset, unsigned count);
    // The same through the C run time; an offset past the end is refused.
    char* ReadDataFromFile(int* outLength, const char* fileName, unsigned offset, unsigned count);
    // append 0 creates or truncates, else appends; returns the code.
    int WriteFileData(const char* fileName, const char* data, int length, int append);
    int WriteDataToFile(const char* fileName, const char* data, int length, int append);
    int GetFileLength(std::string fileName);
    // Creates every folder of the path ("/" or "\" separated); 1, or 0 when it is not there after.
    int CreateDir(std::string path);
    // The open-file (open nonzero) or save-file dialog: 0 with the chosen path, -1 on cancel.
    int ShowFileDialog(std::string* resultPath, int open, std::string initialDirectory,
                       std::string filter, std::string fileName, std::string unused);

private:
    int SetError(std::uint32_t code, const std::string& text);
    void ClearError();
    // Runs one stream operation; a failure records -6013 with the operation's text.
    template <typename F>
    bool Guard(const char* operation, F&& work);
    // Size of the open file through the read (input) or the write position; 0 on failure.
    std::uint32_t StreamSize(bool input, const char* notOpen, const char* failed);

    int m_nErrorCode;
    std::string m_strErrorMsg;
    char* m_pReadData;
    std::uint32_t m_dwReadLen;
    std::fstream m_stream;
};
