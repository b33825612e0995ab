#include "common/platform/ini.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/ini_internal.h"
#include "common/platform/utf.h"

namespace m71k {

namespace ini {

namespace {

// Far above any profile file; a bigger one is refused rather than read
// whole into memory.
constexpr size_t kMaxFileSize = 16u << 20;

bool IsBlank(char16_t c)
{
	return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

char16_t FoldAscii(char16_t c)
{
	return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool IsControl(char16_t c)
{
	return c < 0x20 || c == 0x7F;
}

// The BOM bytes of an invalid UTF-8 file read as Latin-1 characters; they
// must not hide a section header on the first line.
constexpr std::u16string_view kLatin1Utf8Bom = u"\u00EF\u00BB\u00BF";

void Classify(Line &line, bool first, Encoding enc)
{
	std::u16string_view t = line.text;
	if (first && enc == Encoding::Latin1 && t.starts_with(kLatin1Utf8Bom))
		t.remove_prefix(kLatin1Utf8Bom.size());
	t = Trim(t);
	if (t.empty()) {
		line.kind = Line::Kind::Blank;
		return;
	}
	if (t[0] == u';') {
		line.kind = Line::Kind::Comment;
		return;
	}
	if (t[0] == u'[') {
		const auto close = t.rfind(u']');
		if (close == std::u16string_view::npos)
			return; // Other: an unterminated header names no section
		line.kind = Line::Kind::Section;
		line.name = Trim(t.substr(1, close - 1));
		return;
	}
	const auto eq = t.find(u'=');
	line.name = Trim(t.substr(0, eq));
	if (line.name.empty())
		return;
	line.kind = Line::Kind::Key;
	if (eq != std::u16string_view::npos) {
		line.value = Trim(t.substr(eq + 1));
		line.hasValue = true;
	}
}

std::u16string Decode(std::string_view bytes, Encoding &enc)
{
	std::u16string text;
	auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
	if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
		enc = Encoding::Utf16Le;
		// An odd last byte is not a character; it is dropped.
		for (size_t i = 2; i + 1 < bytes.size(); i += 2)
			text.push_back(static_cast<char16_t>(byte(i) | (byte(i + 1) << 8)));
		return text;
	}
	if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
		enc = Encoding::Utf16Be;
		for (size_t i = 2; i + 1 < bytes.size(); i += 2)
			text.push_back(static_cast<char16_t>((byte(i) << 8) | byte(i + 1)));
		return text;
	}
	const bool bom = bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF;
	if (Utf8ToUtf16(bytes.substr(bom ? 3 : 0), text)) {
		enc = bom ? Encoding::Utf8Bom : Encoding::Utf8;
		return text;
	}
	// Not UTF-8: an old 8-bit file. Latin-1 maps every byte to one
	// character and back, so lines we do not touch are written unchanged.
	enc = Encoding::Latin1;
	text.clear();
	for (size_t i = 0; i < bytes.size(); i++)
		text.push_back(byte(i));
	return text;
}

// Where a new key of a section goes: after its last key line, or right
// after the header when it has none.
size_t InsertPosition(const std::vector<Line> &lines, size_t header)
{
	size_t pos = header + 1;
	for (size_t i = header + 1; i < lines.size() && lines[i].kind != Line::Kind::Section; i++) {
		if (lines[i].kind == Line::Kind::Key)
			pos = i + 1;
	}
	return pos;
}

} // namespace

std::u16string_view Trim(std::u16string_view s)
{
	while (!s.empty() && IsBlank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && IsBlank(s.back()))
		s.remove_suffix(1);
	return s;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		if (FoldAscii(a[i]) != FoldAscii(b[i]))
			return false;
	}
	return true;
}

Document Parse(std::string_view bytes)
{
	Document doc;
	if (bytes.empty())
		return doc;
	const std::u16string text = Decode(bytes, doc.encoding);
	size_t start = 0;
	while (start < text.size()) {
		size_t end = start;
		while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
			end++;
		Line line;
		line.text = text.substr(start, end - start);
		if (end < text.size()) {
			const bool crlf = text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n';
			line.eol = text.substr(end, crlf ? 2 : 1);
		}
		Classify(line, doc.lines.empty(), doc.encoding);
		doc.lines.push_back(std::move(line));
		start = end + doc.lines.back().eol.size();
	}
	return doc;
}

std::optional<std::string> Serialize(const Document &doc)
{
	std::u16string text;
	for (const Line &line : doc.lines) {
		text += line.text;
		text += line.eol;
	}
	std::string out;
	switch (doc.encoding) {
	case Encoding::Utf16Le:
	case Encoding::Utf16Be: {
		const bool le = doc.encoding == Encoding::Utf16Le;
		out.reserve(2 + text.size() * 2);
		out += le ? "\xFF\xFE" : "\xFE\xFF";
		for (char16_t c : text) {
			const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
			out += le ? lo : hi;
			out += le ? hi : lo;
		}
		return out;
	}
	case Encoding::Utf8Bom:
	case Encoding::Utf8:
		if (!Utf16ToUtf8(text, out))
			return std::nullopt;
		if (doc.encoding == Encoding::Utf8Bom)
			out.insert(0, "\xEF\xBB\xBF");
		return out;
	case Encoding::Latin1:
		out.reserve(text.size());
		for (char16_t c : text) {
			if (c > 0xFF)
				return std::nullopt;
			out += static_cast<char>(c);
		}
		return out;
	}
	return std::nullopt;
}

const Line *Document::Find(std::u16string_view section, std::u16string_view key) const
{
	bool inSection = false;
	for (const Line &line : lines) {
		if (line.kind == Line::Kind::Section)
			inSection = EqualNoCase(line.name, section);
		else if (inSection && line.kind == Line::Kind::Key && EqualNoCase(line.name, key))
			return &line;
	}
	return nullptr;
}

std::vector<std::u16string> Document::Sections() const
{
	std::vector<std::u16string> names;
	for (const Line &line : lines) {
		if (line.kind != Line::Kind::Section || line.name.empty())
			continue;
		bool seen = false;
		for (const auto &n : names)
			seen = seen || EqualNoCase(n, line.name);
		if (!seen)
			names.push_back(line.name);
	}
	return names;
}

std::vector<std::u16string> Document::Keys(std::u16string_view section) const
{
	std::vector<std::u16string> names;
	bool inSection = false;
	for (const Line &line : lines) {
		if (line.kind == Line::Kind::Section) {
			inSection = EqualNoCase(line.name, section);
			continue;
		}
		if (!inSection || line.kind != Line::Kind::Key)
			continue;
		bool seen = false;
		for (const auto &n : names)
			seen = seen || EqualNoCase(n, line.name);
		if (!seen)
			names.push_back(line.name);
	}
	return names;
}

std::u16string Document::NewLine() const
{
	for (const Line &line : lines) {
		if (!line.eol.empty())
			return line.eol;
	}
	return u"\r\n";
}

bool Document::Set(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
	if (const Line *found = Find(section, key)) {
		Line &line = lines[static_cast<size_t>(found - lines.data())];
		if (line.hasValue && line.value == value)
			return false;
		// The key keeps the spelling it has in the file.
		line.text = line.name + u"=" + std::u16string(value);
		line.value = value;
		line.hasValue = true;
		return true;
	}

	const std::u16string nl = NewLine();
	Line keyLine;
	keyLine.text = std::u16string(key) + u"=" + std::u16string(value);
	keyLine.eol = nl;
	keyLine.kind = Line::Kind::Key;
	keyLine.name = key;
	keyLine.value = value;
	keyLine.hasValue = true;

	size_t header = lines.size();
	for (size_t i = 0; i < lines.size() && header == lines.size(); i++) {
		if (lines[i].kind == Line::Kind::Section && EqualNoCase(lines[i].name, section))
			header = i;
	}
	const size_t pos = header != lines.size() ? InsertPosition(lines, header) : lines.size();
	// A last line without an ending gets one when something follows it.
	if (pos == lines.size() && !lines.empty() && lines.back().eol.empty())
		lines.back().eol = nl;
	if (header != lines.size()) {
		lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(keyLine));
		return true;
	}
	Line headerLine;
	headerLine.text = u"[" + std::u16string(section) + u"]";
	headerLine.eol = nl;
	headerLine.kind = Line::Kind::Section;
	headerLine.name = section;
	lines.push_back(std::move(headerLine));
	lines.push_back(std::move(keyLine));
	return true;
}

bool Document::Remove(std::u16string_view section, std::u16string_view key)
{
	// Every copy goes: a key left in a repeated section would come back
	// at the next read.
	bool inSection = false, removed = false;
	for (size_t i = 0; i < lines.size();) {
		const Line &line = lines[i];
		if (line.kind == Line::Kind::Section)
			inSection = EqualNoCase(line.name, section);
		if (inSection && line.kind == Line::Kind::Key && EqualNoCase(line.name, key)) {
			lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
			removed = true;
			continue;
		}
		i++;
	}
	return removed;
}

std::optional<int32_t> LeadingInt(std::u16string_view value)
{
	size_t i = 0;
	bool negative = false;
	if (i < value.size() && (value[i] == u'-' || value[i] == u'+'))
		negative = value[i++] == u'-';
	int64_t n = 0;
	size_t digits = 0;
	for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; i++, digits++) {
		if (n <= static_cast<int64_t>(INT32_MAX) + 1)
			n = n * 10 + (value[i] - u'0');
	}
	if (digits == 0)
		return std::nullopt;
	if (negative)
		return static_cast<int32_t>(std::max<int64_t>(-n, INT32_MIN));
	return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

namespace {

bool ValidText(std::u16string_view s)
{
	for (char16_t c : s) {
		if (IsControl(c))
			return false;
	}
	// An unpaired surrogate cannot be written to a UTF-8 file, nor read
	// back meaningfully from a UTF-16 one.
	std::string utf8;
	return Utf16ToUtf8(s, utf8);
}

bool ValidName(std::u16string_view name)
{
	if (Trim(name).empty() || !ValidText(name))
		return false;
	return name.find_first_of(u"[]") == std::u16string_view::npos;
}

} // namespace

bool ValidSectionName(std::u16string_view name)
{
	return ValidName(name);
}

bool ValidKeyName(std::u16string_view name)
{
	// '=' would split the line elsewhere on reading; a leading ';' would
	// make it a comment.
	return ValidName(name) && name.find(u'=') == std::u16string_view::npos && Trim(name)[0] != u';';
}

bool ValidValue(std::u16string_view value)
{
	return ValidText(value);
}

} // namespace ini

namespace {

enum class ReadStatus { Ok, Missing, Failed };

struct Fd {
	int fd = -1;
	explicit Fd(int f) : fd(f) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd >= 0)
			::close(fd);
	}
};

// Symbolic links are not followed (O_NOFOLLOW), as everywhere in the
// stack: a link in the configuration folder must not redirect a write.
ReadStatus ReadBytes(const std::string &path, std::string &bytes, struct stat &st)
{
	Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
	if (f.fd < 0)
		return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
	if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > ini::kMaxFileSize)
		return ReadStatus::Failed;
	bytes.clear();
	char buf[16384];
	for (;;) {
		const ssize_t n = ::read(f.fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return ReadStatus::Failed;
		if (n == 0)
			return ReadStatus::Ok;
		if (bytes.size() + static_cast<size_t>(n) > ini::kMaxFileSize)
			return ReadStatus::Failed;
		bytes.append(buf, static_cast<size_t>(n));
	}
}

std::optional<ini::Document> Load(const std::string &path)
{
	std::string bytes;
	struct stat st;
	if (ReadBytes(path, bytes, st) != ReadStatus::Ok)
		return std::nullopt;
	return ini::Parse(bytes);
}

bool WriteAll(int fd, const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

std::string DirName(const std::string &path)
{
	const auto slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a sibling temporary file, syncs it and renames it over path, so
// that a reader sees the old file or the new one, never a mixture. The
// caller holds the write lock. old is the replaced file's status (mode and
// owner are kept), or null for a new file.
bool ReplaceFile(const std::string &path, const std::string &bytes, const struct stat *old)
{
	static std::atomic<unsigned> counter { 0 };
	std::string tmp;
	int fd = -1;
	for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
		tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
		// A new file gets 0666 less the umask, like any file a program creates.
		fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
			    old ? (old->st_mode & 0666) : 0666);
		if (fd < 0 && errno != EEXIST)
			return false;
	}
	if (fd < 0)
		return false;
	bool ok = true;
	if (old) {
		ok = ::fchmod(fd, old->st_mode & 07777) == 0;
		if (ok && ::geteuid() == 0 && (old->st_uid != 0 || old->st_gid != 0)) {
			// Root editing a file that belongs to someone else leaves it theirs.
			[[maybe_unused]] int r = ::fchown(fd, old->st_uid, old->st_gid);
		}
	}
	ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
	ok = (::close(fd) == 0) && ok;
	if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
		::unlink(tmp.c_str());
		return false;
	}
	// Make the rename itself durable.
	Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dir.fd >= 0)
		::fsync(dir.fd);
	return true;
}

// Read-modify-write under an exclusive OFD lock on "<path>.lock". OFD locks
// belong to the open file description, so two threads of one process
// exclude each other as two processes do, and the kernel drops the lock
// when a holder dies.
template <typename Change> bool Modify(const std::string &path, Change change)
{
	Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
	if (lock.fd < 0)
		return false;
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	int r;
	while ((r = ::fcntl(lock.fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
	}
	if (r != 0)
		return false;

	std::string bytes;
	struct stat st;
	const ReadStatus rs = ReadBytes(path, bytes, st);
	// A file we cannot read is never replaced: its content would be lost.
	if (rs == ReadStatus::Failed)
		return false;
	// A missing or empty file is written as UTF-16LE, starting with FF FE.
	ini::Document doc = ini::Parse(bytes);
	if (!change(doc))
		return true;
	const auto out = ini::Serialize(doc);
	if (!out)
		return false;
	return ReplaceFile(path, *out, rs == ReadStatus::Ok ? &st : nullptr);
}

std::u16string Name(std::u16string_view s)
{
	return std::u16string(ini::Trim(s));
}

} // namespace

bool IniFile::Exists() const
{
	struct stat st;
	return ::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int32_t IniFile::GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const
{
	const auto value = GetString(section, key);
	if (!value)
		return def;
	return ini::LeadingInt(*value).value_or(def);
}

std::optional<std::u16string> IniFile::GetString(std::u16string_view section, std::u16string_view key) const
{
	const auto doc = Load(m_path);
	if (!doc)
		return std::nullopt;
	const ini::Line *line = doc->Find(Name(section), Name(key));
	if (!line || !line->hasValue)
		return std::nullopt;
	return line->value;
}

std::vector<std::u16string> IniFile::Sections() const
{
	const auto doc = Load(m_path);
	return doc ? doc->Sections() : std::vector<std::u16string> {};
}

std::vector<std::u16string> IniFile::Keys(std::u16string_view section) const
{
	const auto doc = Load(m_path);
	return doc ? doc->Keys(Name(section)) : std::vector<std::u16string> {};
}

bool IniFile::SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
	if (!ini::ValidSectionName(section) || !ini::ValidKeyName(key) || !ini::ValidValue(value))
		return false;
	const std::u16string s = Name(section), k = Name(key);
	const std::u16string v(ini::Trim(value));
	return Modify(m_path, [&](ini::Document &doc) { return doc.Set(s, k, v); });
}

bool IniFile::SetInt(std::u16string_view section, std::u16string_view key, int32_t value)
{
	const std::string digits = std::to_string(value);
	return SetString(section, key, std::u16string(digits.begin(), digits.end()));
}

bool IniFile::RemoveKey(std::u16string_view section, std::u16string_view key)
{
	if (!ini::ValidSectionName(section) || !ini::ValidKeyName(key))
		return false;
	const std::u16string s = Name(section), k = Name(key);
	return Modify(m_path, [&](ini::Document &doc) { return doc.Remove(s, k); });
}

} // namespace m71k
