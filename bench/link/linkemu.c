// linkemu: a userspace link emulator between two interfaces (this kernel has no sch_netem).
//
//   linkemu IF_A IF_B RATE_BIT_S ONE_WAY_DELAY_US LOSS_PER_MILLION QLIMIT_BYTES SEED [STATS_FILE]
//
// Frames are taken from each interface with AF_PACKET (PACKET_VNET_HDR, so GSO frames and
// partial checksums pass whole) and sent out of the other interface when they are due. Each
// direction is its own link: a FIFO charged at RATE (every segment of a GSO frame is charged
// as its own frame of header + payload), a tail-drop limit of QLIMIT_BYTES of frames waiting
// to be serialized, a fixed one-way DELAY after serialization, and independent random loss of
// LOSS_PER_MILLION per frame (a GSO frame of n segments is lost with 1-(1-p)^n).
// SIGTERM / SIGINT: writes the counters (per direction: frames in, bytes in, dropped by the
// queue, lost at random, sent, send errors, kernel socket drops) to STATS_FILE or stderr.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <linux/virtio_net.h>
#include <math.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define VH sizeof(struct virtio_net_hdr)
#define MAXF (65536 + 256)
#define RING (64u << 20) /* bytes of frame data held per direction (queue + delay line) */
#define SLOTS 65536u

typedef struct {
  uint64_t off, len, due;
} slot_t; /* off: monotonic byte offset in the data ring */
typedef struct {
  const char* name;
  int rx, tx;
  double ns_per_byte;
  uint64_t delay_ns, qlimit, loss_ppm;
  uint64_t link_free; /* when the link finishes serializing what it holds */
  uint8_t* data;
  uint64_t head, tail; /* data ring: bytes written / freed (monotonic) */
  slot_t* slot;
  uint64_t sh, st; /* slot ring */
  uint64_t rng;
  uint64_t in, in_bytes, qdrop, lost, sent, txerr;
} dir_t;

static volatile sig_atomic_t stop_flag;
static void on_sig(int s) {
  (void)s;
  stop_flag = 1;
}
static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + t.tv_nsec;
}
static uint64_t rnd(uint64_t* x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static int open_if(const char* ifname, int proto) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
  if (fd < 0) {
    perror("socket");
    exit(1);
  }
  int one = 1, big = 32 << 20;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one)) {
    perror("PACKET_VNET_HDR");
    exit(1);
  }
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  struct sockaddr_ll a = {0};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(proto);
  a.sll_ifindex = if_nametoindex(ifname);
  if (!a.sll_ifindex) {
    fprintf(stderr, "no interface %s\n", ifname);
    exit(1);
  }
  if (bind(fd, (struct sockaddr*)&a, sizeof a)) {
    perror("bind");
    exit(1);
  }
  return fd;
}

/* Wire bytes of one frame: every GSO segment counts as header + its payload. */
static uint64_t wire_bytes(const struct virtio_net_hdr* h, uint64_t frame, uint64_t* segs) {
  *segs = 1;
  if (h->gso_type == VIRTIO_NET_HDR_GSO_NONE || !h->gso_size || frame <= 1514) return frame;
  uint64_t hdr = h->hdr_len ? h->hdr_len : 66; /* eth + ip + tcp when the kernel leaves it 0 */
  if (hdr >= frame) return frame;
  uint64_t pay = frame - hdr, n = (pay + h->gso_size - 1) / h->gso_size;
  *segs = n;
  return pay + n * hdr;
}

static void send_due(dir_t* d, uint64_t t) {
  while (d->st < d->sh && d->slot[d->st % SLOTS].due <= t) {
    slot_t* s = &d->slot[d->st % SLOTS];
    if (send(d->tx, d->data + s->off % RING, s->len, 0) < 0) d->txerr++;
    else d->sent++;
    d->tail = s->off + s->len; /* everything before this frame's end is free */
    d->st++;
  }
}

static void* run(void* arg) {
  dir_t* d = arg;
  prctl(PR_SET_TIMERSLACK, 1);
  uint8_t* buf = malloc(MAXF);
  while (!stop_flag) {
    uint64_t t = now_ns();
    send_due(d, t);
    int timeout_ns = 50 * 1000 * 1000;
    if (d->st < d->sh) {
      uint64_t due = d->slot[d->st % SLOTS].due;
      timeout_ns = due > t ? (int)((due - t) < 50000000 ? (due - t) : 50000000) : 0;
    }
    struct pollfd p = {d->rx, POLLIN, 0};
    struct timespec ts = {0, timeout_ns};
    if (ppoll(&p, 1, &ts, NULL) <= 0) continue;
    for (int k = 0; k < 64; k++) {
      ssize_t n = recv(d->rx, buf, MAXF, MSG_DONTWAIT);
      if (n <= 0) break;
      uint64_t ta = now_ns();
      if ((size_t)n <= VH) continue;
      d->in++;
      d->in_bytes += n - VH;
      uint64_t segs, w = wire_bytes((struct virtio_net_hdr*)buf, n - VH, &segs);
      if (d->loss_ppm) {
        double keep = pow(1.0 - d->loss_ppm / 1e6, (double)segs);
        if ((rnd(&d->rng) >> 11) * (1.0 / 9007199254740992.0) >= keep) {
          d->lost++;
          continue;
        }
      }
      uint64_t start = d->link_free > ta ? d->link_free : ta;
      uint64_t backlog = (uint64_t)((start - ta) / d->ns_per_byte);
      if (backlog + w > d->qlimit || d->sh - d->st >= SLOTS) {
        d->qdrop++;
        continue;
      }
      /* place the frame in the data ring (contiguous; wrap to 0 when the end is too short) */
      uint64_t pos = d->head % RING, off = d->head;
      if (pos + n > RING) off = d->head + (RING - pos);
      if (off + n - d->tail > RING) {
        d->qdrop++;
        continue;
      }
      memcpy(d->data + off % RING, buf, n);
      d->head = off + n;
      d->link_free = start + (uint64_t)(w * d->ns_per_byte);
      slot_t* s = &d->slot[d->sh % SLOTS];
      s->off = off;
      s->len = n;
      s->due = d->link_free + d->delay_ns;
      d->sh++;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: linkemu IF_A IF_B RATE_BIT_S ONE_WAY_DELAY_US LOSS_PPM QLIMIT_BYTES SEED [STATS]\n");
    return 2;
  }
  double rate = atof(argv[3]), delay_us = atof(argv[4]);
  uint64_t loss = strtoull(argv[5], 0, 10), qlim = strtoull(argv[6], 0, 10), seed = strtoull(argv[7], 0, 10);
  const char* stats = argc > 8 ? argv[8] : NULL;
  signal(SIGTERM, on_sig);
  signal(SIGINT, on_sig);
  dir_t d[2];
  memset(d, 0, sizeof d);
  for (int i = 0; i < 2; i++) {
    d[i].name = i ? "B->A" : "A->B";
    d[i].rx = open_if(argv[1 + i], ETH_P_ALL);
    d[i].tx = open_if(argv[2 - i], 0);
    d[i].ns_per_byte = 8e9 / rate;
    d[i].delay_ns = (uint64_t)(delay_us * 1000);
    d[i].qlimit = qlim;
    d[i].loss_ppm = loss;
    d[i].rng = seed * 2 + i + 1;
    d[i].data = malloc(RING);
    d[i].slot = calloc(SLOTS, sizeof(slot_t));
  }
  pthread_t th[2];
  for (int i = 0; i < 2; i++) pthread_create(&th[i], NULL, run, &d[i]);
  for (int i = 0; i < 2; i++) pthread_join(th[i], NULL);
  FILE* o = stats ? fopen(stats, "w") : stderr;
  if (!o) o = stderr;
  for (int i = 0; i < 2; i++) {
    struct tpacket_stats ps;
    socklen_t l = sizeof ps;
    memset(&ps, 0, sizeof ps);
    getsockopt(d[i].rx, SOL_PACKET, PACKET_STATISTICS, &ps, &l);
    fprintf(o, "%s in=%llu in_bytes=%llu qdrop=%llu lost=%llu sent=%llu txerr=%llu sockdrop=%u\n", d[i].name,
            (unsigned long long)d[i].in, (unsigned long long)d[i].in_bytes, (unsigned long long)d[i].qdrop,
            (unsigned long long)d[i].lost, (unsigned long long)d[i].sent, (unsigned long long)d[i].txerr, ps.tp_drops);
  }
  if (o != stderr) fclose(o);
  return 0;
}
