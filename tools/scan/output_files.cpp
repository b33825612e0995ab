/*
 * Prepares output folders and writes files so that they appear under their final names only when
 * complete. PrepareFolder creates the folder, removes leftover temporaries and proves that files
 * can be made there; PartFile::Create then makes a hidden temporary beside the final name and
 * holds an flock on it while writing. Commit flushes, syncs and renames the temporary into place,
 * refusing to replace an existing file unless overwriting is allowed. NamePattern parses per-page
 * patterns, formats names from them and matches directory entries, so ExistingTargets can find
 * files of an earlier scan.
 */
#include "tools/scan/output_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace m71k::scan {

namespace {

// Part, probe and spool names all contain this marker after a leading dot, so IsPartName and
// RemoveStaleParts recognise all three kinds.
constexpr char kPartMarker[] = ".m71k-part-";
constexpr size_t kStreamBuffer = 256 * 1024;

std::string BaseName(const std::string &path)
{
	const auto slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsPartName(const std::string &name)
{
	return !name.empty() && name[0] == '.' && name.find(kPartMarker) != std::string::npos;
}

// Removes temporaries of earlier runs that nobody writes any more (the
// writer's flock went with its process).
void RemoveStaleParts(const std::string &folder)
{
	DIR *d = ::opendir(folder.c_str());
	if (!d)
		return;
	while (const dirent *e = ::readdir(d)) {
		const std::string name = e->d_name;
		if (!IsPartName(name))
			continue;
		const std::string path = folder + "/" + name;
		// O_NOFOLLOW skips symlinks and O_NONBLOCK keeps a FIFO of that name from blocking the
		// open.
		const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		struct stat st {
		};
		// A file is removed only if it is a regular file owned by this user and its lock can be
		// taken without waiting. A part that a live PartFile still holds fails the lock and stays.
		if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
		    ::flock(fd, LOCK_EX | LOCK_NB) == 0)
			::unlink(path.c_str());
		::close(fd);
	}
	::closedir(d);
}

// Creates each prefix that ends at a slash, then the whole path. For example, "a/b/c" makes a, a/b
// and a/b/c. Starting at index 1 skips the empty prefix of an absolute path. EEXIST passes even
// for a non-folder; PrepareFolder's stat catches that case.
bool MakeFolders(const std::string &dir)
{
	for (size_t i = 1; i <= dir.size(); i++) {
		if (i == dir.size() || dir[i] == '/') {
			const std::string part = dir.substr(0, i);
			if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	}
	return true;
}

} // namespace

// Examples: "x" gives ".", "/x" gives "/", and "a/b/x" gives "a/b".
std::string FolderOf(const std::string &path)
{
	const auto slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Splits the pattern into a folder, which may hold no conversions, and a list of Text, Sheet and
// Side pieces. For example, "pages/scan-%03d-%s.png" gives the folder "pages" and the pieces
// "scan-", Sheet (zero-padded, width 3), "-", Side and ".png". The pattern must hold exactly one
// %d and at most one %s, and a %s when `needSide` is set.
std::optional<NamePattern> NamePattern::Parse(const std::string &pattern, bool needSide, std::string &error)
{
	NamePattern p;
	const auto slash = pattern.rfind('/');
	p.m_folder = FolderOf(pattern);
	const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
	if (p.m_folder.find('%') != std::string::npos) {
		error = "the folder part of a name pattern cannot hold % conversions";
		return std::nullopt;
	}
	if (base.empty()) {
		error = "the name pattern has no file name";
		return std::nullopt;
	}
	int sheets = 0, sides = 0;
	Piece text;
	for (size_t i = 0; i < base.size(); i++) {
		if (base[i] != '%') {
			text.text += base[i];
			continue;
		}
		size_t j = i + 1;
		Piece conv;
		if (j < base.size() && base[j] == '%') {
			text.text += '%';
			i = j;
			continue;
		}
		if (j < base.size() && base[j] == '0') {
			conv.zero = true;
			j++;
		}
		// Width stops growing once it reaches 100, so a long run of digits cannot overflow; any
		// width above 20 is refused just below.
		while (j < base.size() && base[j] >= '0' && base[j] <= '9' && conv.width < 100)
			conv.width = conv.width * 10 + (base[j++] - '0');
		if (j >= base.size() || (base[j] != 'd' && base[j] != 's') || conv.width > 20 ||
		    (base[j] == 's' && (conv.zero || conv.width))) {
			error = "a name pattern takes only %d (or %03d and the like) for the sheet number, %s for "
				"the side and %% for a percent sign";
			return std::nullopt;
		}
		conv.kind = base[j] == 'd' ? Piece::Sheet : Piece::Side;
		(conv.kind == Piece::Sheet ? sheets : sides)++;
		if (!text.text.empty())
			p.m_pieces.push_back(text);
		text = Piece {};
		p.m_pieces.push_back(conv);
		i = j;
	}
	if (!text.text.empty())
		p.m_pieces.push_back(text);
	if (sheets != 1 || sides > 1) {
		error = "a name pattern needs exactly one %d (the sheet number) and at most one %s (the side)";
		return std::nullopt;
	}
	if (needSide && sides == 0) {
		error = "both sides are scanned, so the name pattern needs %s (the side) to tell them apart";
		return std::nullopt;
	}
	// Checked on the base name itself: a pattern of "." or ".." would name a folder entry, not a
	// file.
	if (base == "." || base == "..") {
		error = "the name pattern has no file name";
		return std::nullopt;
	}
	return p;
}

// Omits the folder prefix for ".". A side of 0 is front and any other value is back. The width
// pads but never truncates: with %03d, sheet 7 gives "007" and sheet 1234 gives "1234".
std::string NamePattern::Format(uint32_t sheet, int side) const
{
	std::string out = m_folder == "." ? std::string() : (m_folder == "/" ? "/" : m_folder + "/");
	for (const Piece &piece : m_pieces) {
		if (piece.kind == Piece::Text) {
			out += piece.text;
		} else if (piece.kind == Piece::Side) {
			out += side ? "back" : "front";
		} else {
			std::string n = std::to_string(sheet);
			if (n.size() < static_cast<size_t>(piece.width))
				n.insert(0, static_cast<size_t>(piece.width) - n.size(), piece.zero ? '0' : ' ');
			out += n;
		}
	}
	return out;
}

// Tells whether a folder entry has the shape the pattern produces. This catches files of an
// earlier scan whatever their sheet numbers.
bool NamePattern::Matches(const std::string &name) const
{
	// A small backtracking match: text literally, the sheet as digits (a
	// padded one with leading blanks too), the side as front or back.
	auto match = [&](auto &&self, size_t piece, size_t pos) -> bool {
		if (piece == m_pieces.size())
			return pos == name.size();
		const Piece &p = m_pieces[piece];
		if (p.kind == Piece::Text)
			return name.compare(pos, p.text.size(), p.text) == 0 &&
			       self(self, piece + 1, pos + p.text.size());
		if (p.kind == Piece::Side) {
			for (const char *s : { "front", "back" }) {
				const size_t n = std::strlen(s);
				if (name.compare(pos, n, s) == 0 && self(self, piece + 1, pos + n))
					return true;
			}
			return false;
		}
		// Leading blanks are allowed, for space-padded numbers. At least one digit is required,
		// since the loop below stops before `digits`.
		size_t end = pos;
		while (end < name.size() && name[end] == ' ')
			end++;
		const size_t digits = end;
		while (end < name.size() && name[end] >= '0' && name[end] <= '9')
			end++;
		// Tries the longest digit run first and backs off, so a pattern "%d1.png" still matches
		// "121.png", with 12 as the sheet.
		for (size_t e = end; e > digits; e--)
			if (self(self, piece + 1, e))
				return true;
		return false;
	};
	return match(match, 0, 0);
}

// The make, stat, clean and probe steps run in this order. Cleaning and probing need a real
// folder, and the probe uses the part marker, so a probe left behind is itself removed on a later
// run.
bool PrepareFolder(const std::string &folder, std::string &error)
{
	if (!MakeFolders(folder)) {
		error = folder + ": cannot make this folder: " + std::strerror(errno);
		return false;
	}
	struct stat st {
	};
	if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		error = folder + ": not a folder";
		return false;
	}
	RemoveStaleParts(folder);
	// A real file made and removed again: the folder may look writable and
	// still refuse (a read-only mount, /proc, a full quota).
	std::string probe = folder + "/.probe" + kPartMarker + "XXXXXX";
	const int fd = ::mkstemp(probe.data());
	if (fd < 0) {
		error = folder + ": cannot write files here: " + std::strerror(errno);
		return false;
	}
	::close(fd);
	if (::unlink(probe.c_str()) != 0) {
		error = folder + ": cannot remove files here: " + std::strerror(errno);
		return false;
	}
	return true;
}

// Uses lstat, so a dangling symlink under the name also counts as existing.
std::vector<std::string> ExistingTargets(const std::string &file)
{
	struct stat st {
	};
	if (::lstat(file.c_str(), &st) == 0)
		return { file };
	return {};
}

// Lists the sorted entries of the pattern's folder that Matches accepts, with the folder prefix
// added unless it is ".". The result is empty when the folder cannot be opened.
std::vector<std::string> ExistingTargets(const NamePattern &pattern)
{
	std::vector<std::string> found;
	DIR *d = ::opendir(pattern.Folder().c_str());
	if (!d)
		return found;
	while (const dirent *e = ::readdir(d)) {
		const std::string name = e->d_name;
		if (name != "." && name != ".." && pattern.Matches(name))
			found.push_back(pattern.Folder() == "." ? name : pattern.Folder() + "/" + name);
	}
	::closedir(d);
	std::sort(found.begin(), found.end());
	return found;
}

// The temporary sits in the final name's folder, so the rename in Commit stays within one file
// system. Its name is hidden and carries the part marker.
std::unique_ptr<PartFile> PartFile::Create(const std::string &finalName, bool overwrite, std::string &error)
{
	std::unique_ptr<PartFile> f(new PartFile);
	f->m_final = finalName;
	f->m_overwrite = overwrite;
	f->m_temp = FolderOf(finalName) + "/." + BaseName(finalName) + kPartMarker + "XXXXXX";
	f->m_fd = ::mkostemp(f->m_temp.data(), O_CLOEXEC);
	if (f->m_fd < 0) {
		error = finalName + ": cannot write: " + std::strerror(errno);
		return nullptr;
	}
	// Held until the file is renamed or removed: the next run's clean-up
	// leaves it alone while this one lives.
	::flock(f->m_fd, LOCK_EX);
	::fchmod(
		f->m_fd, 0644 & ~[] {
			// Reads the umask by setting it and putting it back. mkostemp creates the file with
			// mode 0600, so this gives part files 0644 less the umask: 022 gives 0644 and 077
			// gives 0600.
			const mode_t m = ::umask(0);
			::umask(m);
			return m;
		}());
	return f;
}

// fclose also closes the descriptor it wraps, so only one of the two closes runs. An uncommitted
// file is unlinked, which also drops its lock.
PartFile::~PartFile()
{
	if (m_stream)
		std::fclose(m_stream);
	else if (m_fd >= 0)
		::close(m_fd);
	if (!m_committed)
		::unlink(m_temp.c_str());
}

// Wraps the descriptor in a stdio stream on the first call. If fdopen fails, it returns null and a
// later call tries again.
std::FILE *PartFile::Stream()
{
	if (!m_stream) {
		m_stream = ::fdopen(m_fd, "w+b");
		// Page lines are larger than stdio's own buffer, which would write
		// each of them with a call of its own. (Without a buffer of ours,
		// stdio keeps its own size.)
		m_buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
		if (m_stream)
			std::setvbuf(m_stream, m_buffer.get(), _IOFBF, kStreamBuffer);
	}
	return m_stream;
}

void PartFile::StartWriteback()
{
	// Only a hint: a file system without it syncs all at Commit.
	(void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Flushing and fsync come before the rename, so the final name never shows a partly written file.
// Without overwriting, an existing final name makes the commit fail with EEXIST.
bool PartFile::Commit(std::string &error)
{
	const bool flushed = !m_stream || std::fflush(m_stream) == 0;
	if (!flushed || ::fsync(m_fd) != 0) {
		error = m_final + ": " + std::strerror(errno);
		return false;
	}
	int rc = m_overwrite ? ::rename(m_temp.c_str(), m_final.c_str())
			     : ::renameat2(AT_FDCWD, m_temp.c_str(), AT_FDCWD, m_final.c_str(), RENAME_NOREPLACE);
	// Falls back to a hard link only when renameat2 reports EINVAL without overwriting. A
	// successful link is followed by removing the temporary name.
	if (rc != 0 && !m_overwrite && errno == EINVAL) {
		// A file system without the no-replace rename: a hard link
		// refuses an existing name just as well.
		rc = ::link(m_temp.c_str(), m_final.c_str());
		if (rc == 0)
			::unlink(m_temp.c_str());
	}
	if (rc != 0) {
		error = m_final + (errno == EEXIST ? ": appeared while scanning; not replaced (give --overwrite)"
						   : std::string(": ") + std::strerror(errno));
		return false;
	}
	m_committed = true;
	return true;
}

// The spool file is unlinked at once, so it disappears when the stream is closed. The function
// returns null when the file cannot be made or wrapped.
std::FILE *ScratchFile(const std::string &folder)
{
	std::string tmpl = folder + "/.spool" + kPartMarker + "XXXXXX";
	const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	::unlink(tmpl.c_str());
	std::FILE *f = ::fdopen(fd, "w+b");
	if (!f)
		::close(fd);
	return f;
}

} // namespace m71k::scan
