// Where m71k-scan's pages go, and how a file becomes visible: the per-page
// name pattern, the checks made before any paper moves, and files written
// under a temporary name and renamed when complete.
//
// A file being written is "<folder>/.<name>.m71k-part-XXXXXX", opened with
// O_NOFOLLOW and held under an exclusive flock for its whole life, so a
// killed run leaves only whole pages under their final names; the next run
// in the folder removes temporaries whose lock nobody holds any more.
// Names come from the user's options, never from the scanner. One thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace m71k::scan {

// "scan-%03d-%s.png": %d (with an optional 0 flag and width) is the sheet
// number, %s the side ("front" or "back"), %% a percent sign. Nothing
// else; the folder part holds no conversion.
class NamePattern
{
public:
	// nullopt with the reason when the pattern is not valid; needSide: the
	// run has both sides of a sheet, so %s must be present.
	static std::optional<NamePattern> Parse(const std::string &pattern, bool needSide, std::string &error);

	std::string Format(uint32_t sheet, int side) const;
	const std::string &Folder() const { return m_folder; }
	// Whether a file name (no folder) is one the pattern can produce.
	bool Matches(const std::string &fileName) const;

private:
	struct Piece {
		enum Kind { Text, Sheet, Side } kind = Text;
		std::string text;
		int width = 0;
		bool zero = false;
	};
	std::string m_folder; // "." when the pattern has none
	std::vector<Piece> m_pieces;
};

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string &path);

// Makes the folder (and missing parents), checks it is a folder, removes
// stale temporaries of earlier runs, and proves that a file can be made
// and removed there. false with a message for the user.
bool PrepareFolder(const std::string &folder, std::string &error);

// Existing files a run would replace: the file itself, or every file of
// the folder the pattern matches.
std::vector<std::string> ExistingTargets(const std::string &file);
std::vector<std::string> ExistingTargets(const NamePattern &pattern);

// A file written under a temporary name. The destructor removes it unless
// Commit succeeded.
class PartFile
{
public:
	static std::unique_ptr<PartFile> Create(const std::string &finalName, bool overwrite, std::string &error);
	~PartFile();
	PartFile(const PartFile &) = delete;
	PartFile &operator=(const PartFile &) = delete;

	int Fd() const { return m_fd; }
	// A stdio stream over the file (owned here; opened on first use).
	std::FILE *Stream();
	// Starts writing what the file holds so far to the disk, without
	// waiting: a page's sync at Commit then waits only for its last
	// part, not for the whole page after the scanner's last block.
	void StartWriteback();
	// Flushes, syncs and renames the file to its final name. Without
	// overwrite an existing file of that name is never replaced.
	bool Commit(std::string &error);
	const std::string &FinalName() const { return m_final; }

private:
	PartFile() = default;
	std::string m_temp, m_final;
	int m_fd = -1;
	std::FILE *m_stream = nullptr;
	std::unique_ptr<char[]> m_buffer; // m_stream's; outlives it
	bool m_overwrite = false;
	bool m_committed = false;
};

// An unlinked scratch file in the folder (page spools): it vanishes with
// the process whatever happens.
std::FILE *ScratchFile(const std::string &folder);

} // namespace m71k::scan
