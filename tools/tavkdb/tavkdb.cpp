// tavkdb: creates and lists the key databases of the TLS toolkit.
//
//   tavkdb create --db FILE --password-file F [--stash] --ca PEM...
//                 [--cert PEM --key PEM --label L]...
//   tavkdb list --db FILE (--password-file F | --stash)
//
// The password is read from the first line of a file, never from the command
// line, where other users could see it; it appears in no message. With
// --stash, create also writes the stash file whose name derives from the key
// database name (see stashFileName), and list reads the password from it.
// Exit status (shared with tavldap): 0 on success, 1 when the operation
// fails, 2 for a wrong command line. --help prints the usage on standard
// output with status 0.

#include "keystore.h"
#include "tav_ssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tavssl::EvpPkeyPtr;
using tavssl::KeyDatabase;
using tavssl::SecretText;
using tavssl::X509Ptr;

constexpr std::size_t kMaxPemBytes = 1024 * 1024;
constexpr std::size_t kMaxCertificatesPerFile = 1000;

const char kUsage[] =
    "usage: tavkdb create --db FILE --password-file F [--stash] --ca PEM...\n"
    "                     [--cert PEM --key PEM --label L]...\n"
    "       tavkdb list --db FILE (--password-file F | --stash)\n"
    "       tavkdb --help\n"
    "Exit status: 0 success, 1 the operation failed, 2 a wrong command line.\n";

void fail(const std::string &message) { std::fprintf(stderr, "tavkdb: %s\n", message.c_str()); }

// A short explanation of a toolkit code from the key store.
const char *explain(int code) {
  switch (code) {
    case TAV_KEYRING_OPEN_ERROR:
      return "cannot be opened";
    case TAV_KEYFILE_INVALID_FORMAT:
      return "is not a key database";
    case TAV_BAD_FORMAT_OR_INVALID_PASSWORD:
      return "cannot be opened with this password, or is damaged";
    case TAV_KEYFILE_DUPLICATE_LABEL:
      return "holds a label twice";
    case TAV_KEYFILE_DUPLICATE_KEY:
      return "holds a key twice";
    case TAV_NO_KEYFILE_PASSWORD:
      return "cannot be read";
    case TAV_KEYFILE_IO_ERROR:
      return "cannot be written";
    case TAV_ERROR_BAD_KEYFILE_LABEL:
      return "needs a label of 1 to 255 bytes for every certificate";
    case TAV_ERROR_NO_PRIVATE_KEY:
      return "was given a key that does not belong to its certificate";
    case TAV_ATTRIBUTE_INVALID_LENGTH:
      return "needs a password of 1 to 1024 bytes";
    default:
      return "could not be processed";
  }
}

// Reads a password from the first line of a file (without its line end).
bool readPasswordFile(const std::string &path, SecretText &password) {
  std::vector<unsigned char> bytes;
  tavssl::ReadStatus status = tavssl::readBoundedFile(path, tavssl::kMaxPasswordBytes + 2, bytes);
  bool ok = status == tavssl::ReadStatus::ok;
  if (!ok) {
    fail("password file " + path +
         (status == tavssl::ReadStatus::tooLarge ? " is too large" : " cannot be read"));
  } else {
    std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty() || text.size() > tavssl::kMaxPasswordBytes ||
        text.find('\0') != std::string_view::npos) {
      fail("password file " + path + " must hold a password of 1 to 1024 bytes on its first line");
      ok = false;
    } else {
      password.assign(text);
    }
  }
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

struct BioDeleter {
  void operator()(BIO *p) const noexcept { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Opens a PEM file as a memory BIO over its bytes, which the caller keeps.
BioPtr openPem(const std::string &path, std::vector<unsigned char> &bytes) {
  tavssl::ReadStatus status = tavssl::readBoundedFile(path, kMaxPemBytes, bytes);
  if (status != tavssl::ReadStatus::ok) {
    fail(path + (status == tavssl::ReadStatus::tooLarge ? " is too large" : " cannot be read"));
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("out of memory");
  return bio;
}

// Reads every certificate of a PEM file.
bool readCertificates(const std::string &path, std::vector<X509Ptr> &certificates) {
  std::vector<unsigned char> bytes;
  BioPtr bio = openPem(path, bytes);
  if (!bio) return false;
  std::size_t before = certificates.size();
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // A file with more is refused whole: dropping the rest would leave the
    // database without certificates its user asked for.
    if (certificates.size() - before == kMaxCertificatesPerFile) {
      ERR_clear_error();
      fail(path + " holds more than " + std::to_string(kMaxCertificatesPerFile) + " certificates");
      return false;
    }
    certificates.push_back(std::move(certificate));
  }
  unsigned long error = ERR_peek_last_error();
  bool endOfFile = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certificates.size() == before || (error != 0 && !endOfFile)) {
    fail(path + " does not hold PEM certificates");
    return false;
  }
  return true;
}

// The passphrase callback that refuses: keys must be given unencrypted, and
// the tool never prompts.
int noPassphrase(char *, int, int, void *) { return -1; }

bool readKey(const std::string &path, EvpPkeyPtr &key) {
  std::vector<unsigned char> bytes;
  BioPtr bio = openPem(path, bytes);
  bool ok = false;
  if (bio) {
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    ok = key != nullptr;
    if (!ok) fail(path + " does not hold an unencrypted PEM private key");
  }
  ERR_clear_error();
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

std::string subjectText(X509 *certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "?";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

struct Options {
  std::string command;
  std::string database;
  std::string passwordFile;
  bool stash = false;
  std::vector<std::string> caFiles;
  std::vector<std::string> certFiles;
  std::vector<std::string> keyFiles;
  std::vector<std::string> labels;
};

bool parseOptions(int argc, char **argv, Options &options) {
  if (argc < 2) return false;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view option = argv[i];
    auto value = [&](std::string &target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    std::string text;
    if (option == "--db") {
      if (!value(options.database)) return false;
    } else if (option == "--password-file") {
      if (!value(options.passwordFile)) return false;
    } else if (option == "--stash") {
      options.stash = true;
    } else if (option == "--ca") {
      // One or more files, up to the next option.
      if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return false;
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        options.caFiles.emplace_back(argv[++i]);
      }
    } else if (option == "--cert") {
      if (!value(text)) return false;
      options.certFiles.push_back(text);
    } else if (option == "--key") {
      if (!value(text)) return false;
      options.keyFiles.push_back(text);
    } else if (option == "--label") {
      if (!value(text)) return false;
      options.labels.push_back(text);
    } else {
      return false;
    }
  }
  return !options.database.empty();
}

int create(const Options &options) {
  if (options.passwordFile.empty() || options.caFiles.empty() ||
      options.certFiles.size() != options.keyFiles.size() ||
      options.certFiles.size() != options.labels.size()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct stat existing;
  if (::lstat(options.database.c_str(), &existing) == 0) {
    fail("key database " + options.database + " exists already");
    return 1;
  }
  SecretText password;
  if (!readPasswordFile(options.passwordFile, password)) return 1;
  KeyDatabase database;
  for (const std::string &file : options.caFiles) {
    if (!readCertificates(file, database.trusted)) return 1;
  }
  for (std::size_t i = 0; i < options.certFiles.size(); ++i) {
    std::vector<X509Ptr> certificates;
    if (!readCertificates(options.certFiles[i], certificates)) return 1;
    // CA certificates go under --ca, where they become trusted; a second
    // certificate here would silently become a trust anchor.
    if (certificates.size() != 1) {
      fail(options.certFiles[i] + " must hold exactly one certificate");
      return 1;
    }
    EvpPkeyPtr key;
    if (!readKey(options.keyFiles[i], key)) return 1;
    database.entries.push_back({options.labels[i], std::move(certificates[0]), std::move(key)});
  }
  int rc = tavssl::writeKeyDatabase(options.database, password, database);
  if (rc != TAV_OK) {
    fail("key database " + options.database + " " + explain(rc));
    return 1;
  }
  if (options.stash) {
    std::string stash = tavssl::stashFileName(options.database);
    rc = tavssl::writeStashFile(stash, password);
    if (rc != TAV_OK) {
      fail("stash file " + stash + " " + explain(rc));
      return 1;
    }
  }
  return 0;
}

int list(const Options &options) {
  if (options.passwordFile.empty() == !options.stash) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SecretText password;
  if (options.stash) {
    std::string stash = tavssl::stashFileName(options.database);
    int rc = tavssl::readStashFile(stash, password);
    if (rc != TAV_OK) {
      fail("stash file " + stash + " " +
           (rc == TAV_NO_KEYFILE_PASSWORD       ? "cannot be read"
            : rc == TAV_ERROR_PERMISSION_DENIED ? "may be read by other users: allow only its owner (chmod 600)"
                                                : "is not a stash file"));
      return 1;
    }
  } else if (!readPasswordFile(options.passwordFile, password)) {
    return 1;
  }
  KeyDatabase database;
  int rc = tavssl::readKeyDatabase(options.database, password, database);
  password.clear();
  if (rc != TAV_OK) {
    fail("key database " + options.database + " " + explain(rc));
    return 1;
  }
  for (const X509Ptr &certificate : database.trusted) {
    std::printf("ca: %s\n", subjectText(certificate.get()).c_str());
  }
  for (const tavssl::KeyEntry &entry : database.entries) {
    std::printf("cert %s: %s\n", entry.label.c_str(), subjectText(entry.certificate.get()).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // --help anywhere prints the usage on standard output and succeeds.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.command == "create") return create(options);
  if (options.command == "list") return list(options);
  std::fputs(kUsage, stderr);
  return 2;
}
