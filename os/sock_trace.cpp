#include "os/sock_trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/os.h"
#include "os/procfs_reader.h"

#if BRIVEX_HAVE_SOCK_TRACE
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The object file of os/bpf/sock_trace.bpf.c (generated at build time).
extern "C" const unsigned char zv_sock_trace_object[];
extern "C" const size_t zv_sock_trace_object_size;
#endif

bool zv_os_sock_trace_built() { return BRIVEX_HAVE_SOCK_TRACE != 0; }

bool zv_os_kernel_btf() {
  char path[4096];
  if (!zv_os_sys_path(path, sizeof path, "/kernel/btf/vmlinux")) return false;
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

#if BRIVEX_HAVE_SOCK_TRACE

namespace {

// The last lines libbpf printed while a start was in progress (the
// verifier's verdict among them), for the reason of a failure.
thread_local std::string* t_libbpf_text = nullptr;

int _libbpf_print(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || !t_libbpf_text) return 0;
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  t_libbpf_text->append(line);
  if (t_libbpf_text->size() > 2048) t_libbpf_text->erase(0, t_libbpf_text->size() - 2048);
  return 0;
}

// The last line of what libbpf said (without the newline), or "".
std::string _last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

struct SockTrace::Handle {
  bpf_object* object = nullptr;
  std::vector<bpf_link*> links;
  ring_buffer* ring = nullptr;
  int state_fd = -1;
  int lost_fd = -1;
  const std::function<void(const zv_sock_end&)>* sink = nullptr;
  size_t drained = 0;

  ~Handle() {
    // Detach first, so that nothing writes into the maps being freed.
    for (bpf_link* l : links) bpf_link__destroy(l);
    if (ring) ring_buffer__free(ring);
    if (object) bpf_object__close(object);
  }

  static int on_end(void* ctx, void* data, size_t size) {
    Handle* h = static_cast<Handle*>(ctx);
    if (size < sizeof(zv_sock_end) || !h->sink) return 0;
    zv_sock_end e;
    memcpy(&e, data, sizeof e);
    ++h->drained;
    (*h->sink)(e);
    return 0;
  }
};

bool SockTrace::start(std::string* why, const unsigned char* object, size_t size) {
  if (handle_) return true;
  std::string scratch;
  std::string& reason = why ? *why : scratch;
  if (!zv_os_kernel_btf()) {
    reason = "the kernel has no BTF (kernel/btf/vmlinux)";
    return false;
  }
  if (geteuid() != 0) {
    reason = "the agent does not run as root";
    return false;
  }
  std::string text;
  t_libbpf_text = &text;
  libbpf_print_fn_t previous = libbpf_set_print(_libbpf_print);
  Handle* h = new Handle;
  auto fail = [&](const char* step, int err) {
    const std::string said = _last_line(text);
    reason = std::string(step) + ": " + strerror(err < 0 ? -err : err);
    if (!said.empty()) reason += " (" + said + ")";
    delete h;
    libbpf_set_print(previous);
    t_libbpf_text = nullptr;
    return false;
  };
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "brivex_sock");
  h->object = object ? bpf_object__open_mem(object, size, &opts)
                     : bpf_object__open_mem(zv_sock_trace_object, zv_sock_trace_object_size, &opts);
  if (!h->object) return fail("open", errno);
  if (int err = bpf_object__load(h->object)) return fail("load", err);
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, h->object) {
    bpf_link* link = bpf_program__attach(program);
    if (!link) return fail(bpf_program__name(program), errno);
    h->links.push_back(link);
  }
  bpf_map* ends = bpf_object__find_map_by_name(h->object, "zv_sock_ends");
  bpf_map* states = bpf_object__find_map_by_name(h->object, "zv_sock_states");
  bpf_map* lost = bpf_object__find_map_by_name(h->object, "zv_sock_lost");
  if (!ends || !states || !lost) return fail("maps", ENOENT);
  h->ring = ring_buffer__new(bpf_map__fd(ends), &Handle::on_end, h, nullptr);
  if (!h->ring) return fail("ring buffer", errno);
  h->state_fd = bpf_map__fd(states);
  h->lost_fd = bpf_map__fd(lost);
  libbpf_set_print(previous);
  t_libbpf_text = nullptr;
  handle_ = h;
  return true;
}

void SockTrace::stop() {
  delete handle_;
  handle_ = nullptr;
}

int SockTrace::state_map_fd() const { return handle_ ? handle_->state_fd : -1; }

size_t SockTrace::drain(const std::function<void(const zv_sock_end&)>& fn) {
  if (!handle_) return 0;
  handle_->sink = &fn;
  handle_->drained = 0;
  ring_buffer__consume(handle_->ring);
  handle_->sink = nullptr;
  return handle_->drained;
}

uint64_t SockTrace::lost() const {
  if (!handle_) return 0;
  uint32_t key = 0;
  uint64_t value = 0;
  if (bpf_map_lookup_elem(handle_->lost_fd, &key, &value) != 0) return 0;
  return value;
}

#else  // built without the tracer

struct SockTrace::Handle {};

bool SockTrace::start(std::string* why, const unsigned char*, size_t) {
  if (why) *why = "the agent was built without eBPF (no clang or libbpf)";
  return false;
}
void SockTrace::stop() {}
int SockTrace::state_map_fd() const { return -1; }
size_t SockTrace::drain(const std::function<void(const zv_sock_end&)>&) { return 0; }
uint64_t SockTrace::lost() const { return 0; }

#endif
