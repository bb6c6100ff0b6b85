// File transfer of a session: uploads into the receiver (with clipboard
// pastes), directory listings, downloads paced by the viewer's
// acknowledgements, and files dragged out of the computer. File-system work
// runs through the desktop's RunAsUser, with the rights of the logged-in
// user.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <queue>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/scope.hpp"
#include "internal/protocol/frames.hpp"
#include "internal/protocol/messages.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::client {

using base::Status;
using protocol::Msg;
namespace mt = protocol::msg;

namespace {

base::Error errBadPath() { return base::Error("ungültiger Pfad"); }

// readDir lists the first kMaxListEntries names of the folder in byte order,
// with the details of each entry that can be read (links are not followed).
base::Result<std::vector<protocol::Entry>> readDir(const base::Ctx& ctx, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::FromErrno(errno, "open", path));
  const int dupped = ::dup(fd.Get());
  if (dupped < 0) return base::Fail(base::FromErrno(errno, "open", path));
  DIR* dir = ::fdopendir(dupped);
  if (!dir) {
    const int e = errno;
    ::close(dupped);
    return base::Fail(base::FromErrno(e, "readdirent", path));
  }
  auto closeDir = base::Defer([dir] { ::closedir(dir); });
  // The smallest names seen so far, the largest on top.
  std::priority_queue<std::string> names;
  for (size_t n = 0;; ++n) {
    if ((n & 1023) == 0 && ctx->Done()) return base::Fail(ctx->Err().error());
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return base::Fail(base::FromErrno(errno, "readdirent", path));
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxListEntries) {
      if (name >= names.top()) continue;
      names.pop();
    }
    names.emplace(name);
  }
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  while (!names.empty()) {
    sorted.push_back(names.top());
    names.pop();
  }
  std::reverse(sorted.begin(), sorted.end());
  std::vector<protocol::Entry> out;
  out.reserve(sorted.size());
  for (auto& name : sorted) {
    struct stat st {};
    if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    protocol::Entry e;
    e.Dir = S_ISDIR(st.st_mode);
    e.Size = static_cast<int64_t>(st.st_size);
    e.MTime = static_cast<int64_t>(st.st_mtime);
    e.Name = std::move(name);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void session::fileError(uint32_t id, const std::string& text) {
  Msg m;
  m.T = mt::kFileError.name;
  m.ID = id;
  m.Text = text;
  reply(m);
}

// ---- dispatch --------------------------------------------------------------

void session::handleFileMessage(const Msg& m) {
  if (m.T == mt::kFilePut.name) {
    startUpload(m);
  } else if (m.T == mt::kFileAck.name) {
    handleDownloadAck(m);
  } else if (m.T == mt::kFileEnd.name) {
    endUpload(m.ID);
  } else if (m.T == mt::kFileCancel.name) {
    cancelTransfer(m.ID);
  } else if (m.T == mt::kDragRequest.name) {
    handleDragRequest(m);
  }
}

void session::handleFileTask(const Msg& m) {
  if (ctx->Done()) return;
  const bool listing = m.T == mt::kList.name;
  if (!listing && m.T != mt::kFileGet.name) return;
  // A job that waited past the session's end has nothing left to do.
  auto job = listing ? std::function<void()>([this, path = m.Path] {
    if (!ctx->Done()) list(path);
  })
                     : std::function<void()>([this, id = m.ID, path = m.Path] {
                         if (!ctx->Done()) download(id, path);
                       });
  base::Error why;
  const auto refused = (listing ? listTasks : downloadTasks).Submit(m.ID, std::move(job), &why);
  if (refused == taskQueue::refusal::kNone) return;
  std::string text = listing ? kTooManyListings : kTooManyDownloads;
  if (refused == taskQueue::refusal::kNoTask) {
    env.log->Printf("session %s: %s: %v", base::PeerText(req.SessionID), m.T, why);
    text = "Auftrag konnte nicht gestartet werden";
  }
  if (listing) {
    Msg e;
    e.T = mt::kFileError.name;
    e.Path = m.Path;
    e.Text = text;
    reply(e);
  } else {
    fileError(m.ID, text);
  }
}

// ---- uploads ---------------------------------------------------------------

void session::startUpload(const Msg& m) {
  if (auto st = recv.Start(m.ID, m.Name, m.Size, m.Clip); !st) {
    fileError(m.ID, st.error().Message());
    return;
  }
  std::lock_guard lk(uploads);
  acked[m.ID] = 0;
  if (m.Clip && m.Seq != clipID) {
    // A new paste begins.
    clipID = m.Seq;
    clipBatch.clear();
  }
}

void session::handleChunk(std::string_view data) {
  auto chunk = protocol::DecodeChunk(data);
  if (!chunk) return;
  const uint32_t id = chunk->ID;
  auto total = recv.Write(id, chunk->Data);
  if (!total) {
    {
      std::lock_guard lk(uploads);
      acked.erase(id);
    }
    fileError(id, total.error().Message());
    return;
  }
  bool ack = false;
  {
    std::lock_guard lk(uploads);
    auto& last = acked[id];
    if (*total - last >= kUploadAckStep) {
      last = *total;
      ack = true;
    }
  }
  if (!ack) return;
  Msg m;
  m.T = mt::kFileAck.name;
  m.ID = id;
  m.Size = *total;
  reply(m);
}

void session::endUpload(uint32_t id) {
  {
    std::lock_guard lk(uploads);
    acked.erase(id);
  }
  auto done = recv.End(id);
  if (!done) {
    fileError(id, done.error().Message());
    return;
  }
  if (done->Clip) {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(uploads);
      clipBatch.push_back(done->Path);
      batch = clipBatch;
    }
    auto& desk = env.desktop;
    Status st = desk ? desk->SetClipboardFiles(batch) : base::Fail(base::ErrNotSupported());
    if (!st) {
      env.log->Printf("set file clipboard: %v", st.error());
      fileError(id, "Datei gespeichert, aber Zwischenablage konnte nicht gesetzt werden: " + st.error().Message());
      return;
    }
    ignoreClip = desk->ClipboardSequence();
  }
  Msg m;
  m.T = mt::kFileDone.name;
  m.ID = id;
  m.Path = done->Path;
  m.Clip = done->Clip;
  reply(m);
}

void session::cancelTransfer(uint32_t id) {
  recv.Cancel(id);
  (void)downloadTasks.Remove(id);  // one still waiting never starts; none waiting is fine too
  {
    std::lock_guard lk(uploads);
    acked.erase(id);
  }
  std::lock_guard lk(dlMu);
  if (auto it = downloads.find(id); it != downloads.end()) {
    it->second->Close();
    downloads.erase(it);
  }
}

// ---- listings --------------------------------------------------------------

void session::list(const std::string& path) {
  std::vector<protocol::Entry> entries;
  auto& desk = env.desktop;
  Status st = !desk ? base::Fail(base::ErrNotSupported()) : desk->RunAsUser([&]() -> Status {
    if (path.empty()) {
      auto roots = desk->Roots();
      if (!roots) return base::Fail(roots.error());
      entries = std::move(*roots);
      return base::Ok();
    }
    if (!files::CleanAbsolute(path)) return base::Fail(errBadPath());
    auto read = readDir(ctx, path);
    if (!read) return base::Fail(read.error());
    entries = std::move(*read);
    return base::Ok();
  });
  if (ctx->Done()) return;
  Msg m;
  m.Path = path;
  if (!st) {
    m.T = mt::kFileError.name;
    m.Text = st.error().Message();
    reply(m);
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const protocol::Entry& a, const protocol::Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return a.Name < b.Name;
  });
  m.T = mt::kListReply.name;
  m.Entries = std::move(entries);
  reply(m);
}

// ---- downloads -------------------------------------------------------------

void session::handleDownloadAck(const Msg& m) {
  std::lock_guard lk(dlMu);
  if (auto it = downloads.find(m.ID); it != downloads.end()) (void)it->second->TrySend(m.Size);
}

void session::download(uint32_t id, const std::string& path) {
  auto& desk = env.desktop;
  files::OpenFile file;
  Status st = !desk ? base::Fail(base::ErrNotSupported()) : desk->RunAsUser([&]() -> Status {
    // OpenForRead would take a path cut short at a NUL byte.
    if (path.find('\0') != std::string::npos) return base::Fail(errBadPath());
    auto opened = files::OpenForRead(path);
    if (!opened) return base::Fail(opened.error());
    file = std::move(*opened);
    return base::Ok();
  });
  if (!st) {
    fileError(id, st.error().Message());
    return;
  }

  auto acks = std::make_shared<base::Chan<int64_t>>(kDownloadAckQueue);
  {
    std::lock_guard lk(dlMu);
    if (downloads.contains(id)) return;
    downloads.emplace(id, acks);
  }
  auto unregister = base::Defer([&] {
    std::lock_guard lk(dlMu);
    if (auto it = downloads.find(id); it != downloads.end() && it->second == acks) downloads.erase(it);
  });

  Msg start;
  start.T = mt::kFilePut.name;
  start.ID = id;
  start.Name = base::LastPathElement(path);
  start.Size = file.Size;
  if (!sendJSON(start)) return;

  std::vector<char> buf(protocol::kMaxChunkData);
  std::string frame;
  int64_t sent = 0, acknowledged = 0;
  for (;;) {
    const auto got = files::ReadChunk(file.File.Get(), buf);
    if (got.N > 0) {
      while (sent - acknowledged > kDownloadWindow) {
        auto [waitCtx, stop] = base::WithTimeout(ctx, kDownloadAckWait);
        auto v = acks->Recv(waitCtx);
        stop();
        if (v) {
          acknowledged = std::max(acknowledged, *v);
          continue;
        }
        if (ctx->Done() || base::Is(v.error(), base::ErrorKind::kEOF)) return;  // session over, or "fcancel"
        fileError(id, "Zeitüberschreitung");
        return;
      }
      frame.clear();
      protocol::EncodeChunk(frame, id, std::string_view(buf.data(), got.N));
      if (!send(false, frame)) return;
      sent += static_cast<int64_t>(got.N);
    }
    if (got.Status) continue;
    if (base::Is(got.Status.error(), base::ErrorKind::kEOF)) {
      Msg end;
      end.T = mt::kFileEnd.name;
      end.ID = id;
      end.Size = sent;
      reply(end);
      return;
    }
    fileError(id, got.Status.error().Message());
    return;
  }
}

// ---- dragging files out ----------------------------------------------------

// exportFileDrag asks the desktop for the files being dragged while this
// session alone holds the left button; whenever it holds the button, the
// button is released before the input lock is given up.
base::Result<std::vector<std::string>> session::exportFileDrag() {
  base::Result<std::vector<std::string>> out = std::vector<std::string>{};
  if (ctx->Done()) return out;
  input.whileHoldingLeft([&](int holders) {
    if (holders != 1) {
      out = base::Fail(base::Error("Eine andere Sitzung hält die linke Maustaste gedrückt"));
    } else if (auto* exporter = dynamic_cast<platform::FileDragExporter*>(env.desktop.get())) {
      out = exporter->ExportFileDrag(ctx);
    } else {
      out = base::Fail(base::ErrNotSupported());
    }
    return true;
  });
  return out;
}

void session::handleDragRequest(const Msg& m) {
  if (m.ID == 0) {
    notice("Ungültige Anfrage zum Herausziehen");
    return;
  }
  std::vector<protocol::FileOffer> offers;
  auto paths = exportFileDrag();
  Status st = paths ? base::Ok() : base::Fail(paths.error());
  if (st && !paths->empty()) {
    auto& desk = env.desktop;
    st = !desk ? base::Fail(base::ErrNotSupported()) : desk->RunAsUser([&]() -> Status {
      for (const auto& p : *paths) {
        const base::Error bad("Ungültiger Pfad in der Windows-Dateiauswahl");
        if (!files::CleanAbsolute(p)) return base::Fail(bad);
        struct stat fs {};
        if (::stat(p.c_str(), &fs) != 0) return base::Fail(bad);
        if (!S_ISREG(fs.st_mode)) {
          return base::Fail(base::Error("Nur einzelne Dateien können herausgezogen werden, keine Ordner"));
        }
        if (req.MaxFile > 0 && fs.st_size > req.MaxFile) {
          return base::Fail(base::Error("Datei überschreitet das Größenlimit: " + base::LastPathElement(p)));
        }
        protocol::FileOffer f;
        f.Name = base::LastPathElement(p);
        f.Size = static_cast<int64_t>(fs.st_size);
        f.Path = p;
        offers.push_back(std::move(f));
      }
      return base::Ok();
    });
  }
  Msg offer;
  offer.T = mt::kDragOffer.name;
  offer.ID = m.ID;
  if (st) {
    offer.Files = std::move(offers);
  } else {
    offer.Text = "Dateien herausziehen: " + st.error().Message();
  }
  reply(offer);
}

}  // namespace quillowmar::client
