// A log object for tests: records every Write in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/diag/diag.h"
#include "common/platform/utf.h"

namespace m71k::test {

struct LogLine {
	uint32_t level;
	std::string logName;
	std::string text;
	uint32_t pid;
	uint32_t tid;
	std::string timeStamp;
};

class RecordingLog : public diag::CLogInterface
{
public:
	explicit RecordingLog(std::string dataFolder = {}) : m_dataFolder(std::move(dataFolder)) {}

	void Write(uint32_t level, uint32_t pid, uint32_t tid, const char16_t *timeStamp, const char16_t *logName,
		   const char16_t *text) override
	{
		// Converts all three strings with the lossy UTF-8 conversion before taking the lock, so
		// the lock covers only the append.
		LogLine line { level, ToUtf8Lossy(U16View(logName)),  ToUtf8Lossy(U16View(text)), pid,
			       tid,   ToUtf8Lossy(U16View(timeStamp)) };
		std::lock_guard<std::mutex> guard(m_lock);
		m_lines.push_back(std::move(line));
	}
	// Returns the folder passed to the constructor; the default is an empty string.
	std::string DataFolder() const override { return m_dataFolder; }

	// Returns a copy taken under the lock, so callers can iterate it while other threads keep
	// writing.
	std::vector<LogLine> Lines() const
	{
		std::lock_guard<std::mutex> guard(m_lock);
		return m_lines;
	}
	// "level|log name|text" per line, for compact comparisons.
	std::vector<std::string> Brief() const
	{
		std::vector<std::string> out;
		for (const LogLine &l : Lines())
			out.push_back(std::to_string(l.level) + "|" + l.logName + "|" + l.text);
		return out;
	}

private:
	std::string m_dataFolder;
	mutable std::mutex m_lock; // guards m_lines
	std::vector<LogLine> m_lines;
};

} // namespace m71k::test
