/*
 * Maps physical memory through "/dev/mem" and keeps the mappings in a reference-counted list, so a
 * request inside an existing mapping shares it. Register calls map, access one word and unmap; the
 * GPIO setter is built on them. The list and the descriptor are plain globals without a lock, so
 * callers must serialize their calls. The descriptor opens on first need and stays open.
 */
#include "core/platform/common/qz_reg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "util.misc";
const QZ_U32 kPage = 4096;

TMMAP_Node_t* pTMMAPNode = nullptr;
int fd = -1;

}  // namespace

void* memmap(QZ_U32 u32PhyAddr, QZ_U32 u32Size) {
    if (u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "memmap():size can't be zero!\n");
        return nullptr;
    }
    // Taken in 64 bits, as an end at the top of the address space would wrap to 0 in 32:
    // 0xFFFFF000 + 0x1000.
    const uint64_t want_end = static_cast<uint64_t>(u32PhyAddr) + u32Size;
    for (TMMAP_Node_t* n = pTMMAPNode; n != nullptr; n = n->next) {
        // The node covers [Start_P, Start_P + length).
        if (n->Start_P <= u32PhyAddr && want_end <= static_cast<uint64_t>(n->Start_P) + n->length) {
            n->refcount++;
            return reinterpret_cast<void*>(n->Start_V + (u32PhyAddr - n->Start_P));
        }
    }
    if (fd < 0) {
        std::string dev = qz_path("/dev/mem");
        fd = open(dev.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "memmap():open %s error!\n", dev.c_str());
            return nullptr;
        }
    }
    QZ_U32 page = u32PhyAddr & ~(kPage - 1);
    // mmap needs a page-aligned offset, so the length grows by the distance into the page. 128
    // bytes at 0x12150400 take one page; at 0x12150FFC they cross a boundary and take two.
    QZ_U32 len = ((u32Size + (u32PhyAddr & (kPage - 1)) - 1) & ~(kPage - 1)) + kPage;
    void* v = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(page));
    if (v == MAP_FAILED) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "memmap():mmap @ 0x%x error!\n", page);
        return nullptr;
    }
    auto* node = new (std::nothrow) TMMAP_Node_t{page, reinterpret_cast<uintptr_t>(v), len, 1, nullptr};
    if (node == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "memmap():malloc new node failed!\n");
        munmap(v, len);
        return nullptr;
    }
    TMMAP_Node_t** tail = &pTMMAPNode;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return static_cast<char*>(v) + (u32PhyAddr & (kPage - 1));
}

// Accepts any address inside a mapping, not just the one memmap returned. Each successful memmap
// needs one call here; the last unmaps the pages and frees the node.
int memunmap(void* pvMapAddr) {
    if (pTMMAPNode == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "memunmap(): address have not been mmaped!\n");
        return -1;
    }
    const uintptr_t addr = reinterpret_cast<uintptr_t>(pvMapAddr);
    // Points at the link rather than the node, so removing the head needs no special case.
    TMMAP_Node_t** link = &pTMMAPNode;
    while (*link != nullptr && !(addr >= (*link)->Start_V && addr < (*link)->Start_V + (*link)->length))
        link = &(*link)->next;
    TMMAP_Node_t* node = *link;
    if (node == nullptr) return -1;
    if (--node->refcount > 0) return 0;
    *link = node->next;
    if (munmap(reinterpret_cast<void*>(node->Start_V), node->length) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "memunmap(): munmap failed!\n");
    delete node;
    return 0;
}

int qz_set_reg(QZ_U32 u32Addr, QZ_U32 u32Value) {
    QZ_LOG(kLog, QZ_LOG_WARN, "regaddr:%#x, val:%#x", u32Addr, u32Value);
    // Volatile makes the compiler perform the register access exactly as written.
    auto* p = static_cast<volatile QZ_U32*>(memmap(u32Addr, 128));
    if (p == nullptr) return -1;
    *p = u32Value;
    memunmap(const_cast<QZ_U32*>(p));
    return 0;
}

QZ_U32 qz_get_reg(QZ_U32 u32Addr) {
    auto* p = static_cast<volatile QZ_U32*>(memmap(u32Addr, 128));
    if (p == nullptr) return 0;
    // Copied before the unmap, after which p may no longer be valid.
    QZ_U32 v = *p;
    memunmap(const_cast<QZ_U32*>(p));
    QZ_LOG(kLog, QZ_LOG_WARN, "regaddr:%#x, val:%#x", u32Addr, v);
    return v;
}

int qz_gpio_set(QZ_U32 u32Group, QZ_U32 u32Mask, QZ_U32 u32Value) {
    if (u32Group >= QZ_GPIO_GROUPS || u32Mask > 0xFF) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const QZ_U32 base = QZ_GPIO_BASE + u32Group * QZ_GPIO_GROUP_STRIDE;
    // Read first so that pins outside the mask keep their direction.
    QZ_U32 dir = qz_get_reg(base + QZ_GPIO_DIR_OFFSET);
    if (qz_set_reg(base + QZ_GPIO_DIR_OFFSET, dir | u32Mask) != 0) return -1;
    // The mask selects the address, not bits of the value: group 2 with mask 0x08 writes to
    // 0x12170020. The largest mask, 0xFF, gives offset 0x3FC, just below the direction register.
    return qz_set_reg(base + u32Mask * 4, u32Value);
}

const TMMAP_Node_t* qz_mmap_list(void) {
    return pTMMAPNode;
}
