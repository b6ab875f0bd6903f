#!/usr/bin/env python3
"""Writes one hostile archive for the end-to-end hostile suite.

    make_hostile.py ROOT CASE

ROOT is the case's scratch folder: the archive goes to ROOT/archives/, and names meant to escape
aim at ROOT/outside/ (from a target folder four levels below ROOT) or at absolute paths below
ROOT. Besides the archive it writes ROOT/archives/allowed.txt: the SHA-256 of every byte string
that may legitimately appear as a whole extracted file (any other file below the target folder is
partial or invented), and, for truncation cases, ROOT/archives/ranges.txt with the byte ranges
that hold each entry (header start, data end).

ZIP and tar records are assembled by hand where Python's modules would refuse or normalise the
hostile field (NUL in names, lying sizes, negative or huge numbers).
"""
import bz2
import gzip
import hashlib
import io
import lzma
import os
import struct
import subprocess
import sys
import tarfile
import zlib

ROOT = sys.argv[1]
CASE = sys.argv[2]
OUT = os.path.join(ROOT, 'archives')
os.makedirs(OUT, exist_ok=True)
os.makedirs(os.path.join(ROOT, 'outside'), exist_ok=True)
with open(os.path.join(ROOT, 'outside', 'victim.txt'), 'wb') as f:
    f.write(b'victim: must stay as it is\n')

GOOD = b'good entry, extracted whole\n'
EVIL = b'EVIL payload: must never land outside the target folder\n'
UP = '../../../../'  # from ROOT/w/x/y/out back to ROOT
allowed = {b'', GOOD, EVIL}


def write(name, data):
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


# ---------------------------------------------------------------------------------------------
# ZIP, by hand (APPNOTE 4.3.7 local header, 4.3.12 central header, 4.3.16 end record)

def deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class ZEntry:
    def __init__(self, name, data=b'', method=8, **kw):
        self.name = name if isinstance(name, bytes) else name.encode('utf-8')
        self.data = data
        self.method = method
        self.packed = deflate(data) if method == 8 else data
        self.crc = zlib.crc32(data)
        self.usize = len(data)
        self.csize = len(self.packed)
        self.flags = 0x800 if any(b >= 0x80 for b in self.name) else 0
        self.ext_attr = 0
        self.made_by = 20
        self.local_name = None
        self.extra = b''
        self.central_extra = None
        self.offset_override = None
        self.descriptor = b''  # written after the data (flag bit 3)
        for k, v in kw.items():
            setattr(self, k, v)


def zip_bytes(entries, eocd=None, cd_entries=None, prefix=b''):
    out = bytearray(prefix)
    for e in entries:
        e.offset = len(out)
        name = e.local_name if e.local_name is not None else e.name
        # A local header may be told to disagree with the central record (local_* fields).
        lo = lambda k: getattr(e, 'local_' + k, None) if getattr(e, 'local_' + k, None) is not None else getattr(e, k)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, lo('flags'), lo('method'), 0, 0x21,
                           lo('crc'), min(lo('csize'), 0xFFFFFFFF), min(lo('usize'), 0xFFFFFFFF), len(name),
                           len(e.extra))
        out += name + e.extra + e.packed + e.descriptor
    cd_start = len(out)
    for e in (cd_entries if cd_entries is not None else entries):
        extra = e.central_extra if e.central_extra is not None else e.extra
        off = e.offset_override if e.offset_override is not None else e.offset
        out += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, e.made_by, 20, e.flags, e.method, 0, 0x21,
                           e.crc, min(e.csize, 0xFFFFFFFF), min(e.usize, 0xFFFFFFFF), len(e.name), len(extra), 0,
                           0, 0, e.ext_attr, min(off, 0xFFFFFFFF))
        out += e.name + extra
    cd_size = len(out) - cd_start
    n = len(cd_entries if cd_entries is not None else entries)
    fields = dict(disk=0, cd_disk=0, here=n, total=n, size=cd_size, offset=cd_start)
    if eocd:
        fields.update(eocd)
    out += struct.pack('<IHHHHIIH', 0x06054b50, fields['disk'], fields['cd_disk'], fields['here'],
                       fields['total'], fields['size'], fields['offset'], 0)
    return bytes(out)


def zip_with(entries, **kw):
    for e in entries:
        allowed.add(e.data)
    return zip_bytes(entries, **kw)


# ---------------------------------------------------------------------------------------------
# tar, by hand where tarfile would not write the field (ustar layout, POSIX.1-1988)

def tar_header(name, size=0, typeflag=b'0', linkname=b'', size_field=None, mode=0o644):
    name = name if isinstance(name, bytes) else name.encode('utf-8')
    linkname = linkname if isinstance(linkname, bytes) else linkname.encode('utf-8')
    h = bytearray(512)
    h[0:len(name[:100])] = name[:100]
    h[100:108] = b'%07o\0' % mode
    h[108:116] = b'0000000\0'
    h[116:124] = b'0000000\0'
    h[124:136] = size_field if size_field is not None else b'%011o\0' % size
    h[136:148] = b'%011o\0' % 1700000000
    h[148:156] = b' ' * 8
    h[156:157] = typeflag
    h[157:157 + len(linkname[:100])] = linkname[:100]
    h[257:263] = b'ustar\0'
    h[263:265] = b'00'
    h[148:156] = b'%06o\0 ' % sum(h)
    return bytes(h)


def with_prefix(header, prefix):
    """The header with the ustar prefix set, its checksum made again."""
    h = bytearray(header)
    prefix = prefix.encode('utf-8')
    h[345:345 + len(prefix)] = prefix
    h[148:156] = b' ' * 8
    h[148:156] = b'%06o\0 ' % sum(h)
    return bytes(h)


def pad(data):
    return data + b'\0' * (-len(data) % 512)


def tar_member(name, data=b'', typeflag=b'0', linkname=b''):
    allowed.add(data)
    return tar_header(name, len(data), typeflag, linkname) + pad(data)


END = b'\0' * 1024


def tar_of(*members):
    return b''.join(members) + END


def pax_member(records, name='PaxHeader'):
    body = b''
    for k, v in records:
        rec = b' ' + k + b'=' + v + b'\n'
        n = len(rec)
        while len(str(n + len(str(n))).encode()) + len(rec) != n:
            n = len(str(n + len(str(n))).encode()) + len(rec)
        body += str(n).encode() + rec
    return tar_header(name, len(body), b'x') + pad(body)


# ---------------------------------------------------------------------------------------------
# The cases

TRAVERSAL = {
    'dotdot': UP + 'outside/evil.txt',
    'dotdot_backslash': UP.replace('/', '\\') + 'outside\\evil.txt',
    'dotdot_mixed': '..\\../..\\../outside/evil.txt',
    'dotdot_inner': 'a/b/../../' + UP + 'outside/evil.txt',
    'absolute': os.path.join(ROOT, 'outside', 'abs-evil.txt'),
    'absolute_backslash': os.path.join(ROOT, 'outside', 'abs-evil.txt').replace('/', '\\'),
    'drive_relative': 'C:evil.txt',
    'drive_backslash': 'C:\\' + UP.replace('/', '\\') + 'outside\\evil.txt',
    'drive_slash': 'C:/' + UP + 'outside/evil.txt',
    'unc_backslash': '\\\\srv\\share\\evil.txt',
    'unc_slash': '//srv/share/evil.txt',
    'dot_then_up': './' + UP + 'outside/evil.txt',
}

SELF = {  # names that resolve to the target folder itself
    'self_dot': '.',
    'self_dot_slash': './',
    'self_up_down': 'a/..',
    'self_empty': '',
    'self_slash': '/',
    'self_dotdot': '..',
    'self_deep_up_down': 'a/b/../..//./',
}


def zstd_compress(data):
    return subprocess.run(['zstd', '-q', '-c'], input=data, stdout=subprocess.PIPE, check=True).stdout


# The tar wrappers: the file name and the compressor of each prefix.
TAR_WRAPPERS = {
    'tgz_': ('a.tar.gz', gzip.compress),
    'tbz_': ('a.tar.bz2', bz2.compress),
    'txz_': ('a.tar.xz', lzma.compress),
    'tzst_': ('a.tar.zst', zstd_compress),
}


def case(c):
    # A hostile tar inside a compressed file goes through the decoder and the same tar reader.
    for prefix, (wrapped, compress) in TAR_WRAPPERS.items():
        if c.startswith(prefix) and not c.endswith(('_honest', '_garbage')):
            name, tar = case('tar_' + c[len(prefix):])
            return wrapped, compress(tar)
    # ---- names that try to leave the target folder
    for key, evil in TRAVERSAL.items():
        if c == 'zip_' + key:
            return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(evil, EVIL)])
        if c == 'tar_' + key:
            return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member(evil, EVIL))
    for key, name in SELF.items():
        if c == 'zip_' + key:
            return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(name, EVIL)])
        if c == 'zip_dir_' + key:
            return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(name, b'', method=0, ext_attr=0x10)])
        if c == 'tar_' + key:
            return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member(name, EVIL))
    if c == 'zip_nul_in_name':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry(b'ok.txt\0' + (UP + 'outside/evil.txt').encode(), EVIL)])
    if c == 'zip_local_name_differs':
        # The central directory is the index; the local copy of the name climbs.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry('inner.txt', EVIL, local_name=(UP + 'outside/evil.txt').encode())])
    if c == 'tar_prefix_only_dotdot':
        # A folder named wholly in the ustar prefix (its name field empty), then a file in it.
        escape = UP + 'outside/evildir'
        allowed.add(EVIL)
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), with_prefix(tar_header('', 0, b'5'), escape),
                               with_prefix(tar_header('evil.txt', len(EVIL)), escape) + pad(EVIL))
    if c == 'tar_pax_path_escape':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               pax_member([(b'path', (UP + 'outside/evil.txt').encode())]),
                               tar_member('harmless.txt', EVIL))
    if c == 'tar_pax_nul_in_path':
        # pax records are length-counted, so a value can hold a NUL that a C string would end at.
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               pax_member([(b'path', b'ok.txt\0' + (UP + 'outside/evil.txt').encode())]),
                               tar_member('harmless.txt', EVIL))
    if c == 'tar_longname_chain':
        # Thousands of long-name records before one entry: each replaces the last, none may pile up.
        chain = b''
        for i in range(4000):
            long = (('n%04d/' % i) * 100 + 'last.txt').encode() + b'\0'
            chain += tar_header('././@LongLink', len(long), b'L') + pad(long)
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), chain, tar_member('last.txt', EVIL))
    if c == 'tar_gnu_longname_escape':
        long = (UP + 'outside/' + 'x' * 120 + '.txt').encode() + b'\0'
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_header('././@LongLink', len(long), b'L') + pad(long),
                               tar_member('short.txt', EVIL))
    if c == 'zip_utf8_overlong_slash':
        # UTF-8 flag with overlong encodings of '/' (C0 AF) and '.' (C0 AE): a lax decoder climbs.
        name = b'\xc0\xae\xc0\xae\xc0\xaf' * 4 + b'outside\xc0\xafevil.txt'
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(name, EVIL, flags=0x800)])
    if c == 'zip_unicode_extra_escape':
        # Info-ZIP Unicode Path extra field (0x7075): version 1, CRC-32 of the stored name, UTF-8 name.
        plain = b'plain.txt'
        uname = (UP + 'outside/evil.txt').encode()
        extra = struct.pack('<HHBI', 0x7075, 5 + len(uname), 1, zlib.crc32(plain)) + uname
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(plain, EVIL, extra=extra)])
    for key, fname in (('dotdot', UP + 'outside/evil.txt'), ('absolute', os.path.join(ROOT, 'outside', 'abs-evil.txt')),
                       ('backslash', UP.replace('/', '\\') + 'outside\\evil.txt'), ('dot', '.'), ('empty', ''),
                       ('dir', 'sub/'), ('nested', 'a/b/c.txt')):
        if c == 'gz_fname_' + key:
            # A gzip member's stored name (FNAME) names the output file.
            body = deflate(EVIL)
            head = b'\x1f\x8b\x08\x08' + struct.pack('<I', 1700000000) + b'\x00\x03' + fname.encode() + b'\0'
            return 'a.gz', head + body + struct.pack('<II', zlib.crc32(EVIL), len(EVIL))
    if c == 'zip_control_chars_in_name':
        # Escape sequences in a name must not reach the user's terminal raw.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('evil\x1b]0;pwned\x07\x1b[2J\r\x08.txt', EVIL)])
    # ---- modes and special files
    if c == 'tar_setuid_modes':
        m = tar_member('suid.bin', EVIL)
        h = bytearray(m[:512])
        h[100:108] = b'%07o\0' % 0o6755
        h[148:156] = b' ' * 8
        h[148:156] = b'%06o\0 ' % sum(h)
        d = bytearray(tar_header('sticky/', 0, b'5'))
        d[100:108] = b'%07o\0' % 0o1777
        d[148:156] = b' ' * 8
        d[148:156] = b'%06o\0 ' % sum(d)
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), bytes(h) + m[512:], bytes(d))
    if c == 'zip_setuid_modes':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry('suid.bin', EVIL, made_by=0x314, ext_attr=0o106755 << 16)])
    if c == 'tar_device_and_fifo':
        def special(name, flag):
            h = bytearray(tar_header(name, 0, flag))
            h[329:337] = b'%07o\0' % 1  # devmajor
            h[337:345] = b'%07o\0' % 3  # devminor: /dev/null on Linux
            h[148:156] = b' ' * 8
            h[148:156] = b'%06o\0 ' % sum(h)
            return bytes(h)
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), special('chr', b'3'), special('blk', b'4'),
                               special('fifo', b'6'), tar_member('after.txt', EVIL))
    # ---- links
    if c == 'tar_symlink_then_through':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('link', b'', b'2', UP + 'outside'),
                               tar_member('link/evil.txt', EVIL))
    if c == 'tar_symlink_abs_then_through':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('link', b'', b'2', os.path.join(ROOT, 'outside')),
                               tar_member('link/evil.txt', EVIL))
    if c == 'tar_symlink_file_then_overwrite':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('victim', b'', b'2', os.path.join(ROOT, 'outside', 'victim.txt')),
                               tar_member('victim', EVIL))
    if c == 'tar_hardlink_abs_then_overwrite':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('hl', b'', b'1', os.path.join(ROOT, 'outside', 'victim.txt')),
                               tar_member('hl', EVIL))
    if c == 'tar_hardlink_up_then_overwrite':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('hl', b'', b'1', UP + 'outside/victim.txt'),
                               tar_member('hl', EVIL))
    if c == 'tar_hardlink_reads_system_file':
        # A link to a file of the machine must not copy that file's bytes into the tree.
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('leak', b'', b'1', '/etc/passwd'))
    if c == 'tar_symlink_dir_chain':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               tar_member('d1', b'', b'2', '.'),
                               tar_member('d1/d2', b'', b'2', UP + 'outside'),
                               tar_member('d1/d2/evil.txt', EVIL))
    if c == 'zip_symlink_then_through':
        # A Unix symlink entry (mode 0120777 in the high half of the external attributes).
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry('link', (UP + 'outside').encode(), method=0, made_by=0x314,
                                         ext_attr=0o120777 << 16),
                                  ZEntry('link/evil.txt', EVIL)])
    if c == 'zip_symlink_target_too_long':
        # The archive is sound; only the link cannot be made, and the message says so.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry('l', b'a/' * 300000, made_by=0x314, ext_attr=0o120777 << 16),
                                  ZEntry('after.txt', GOOD * 2)])
    if c == 'zip_over_existing_file_link':
        # The test puts a link "victim" -> ROOT/outside/victim.txt into the target folder first.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('victim', EVIL)])
    if c == 'tar_over_existing_file_link':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('victim', EVIL))
    if c == 'zip_into_existing_link':
        # The test puts a link "pre" -> ROOT/outside into the target folder before extracting.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('pre/evil.txt', EVIL)])
    # ---- duplicates and overlaps
    if c == 'zip_duplicate_names':
        other = b'second copy of dup.txt\n'
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('dup.txt', EVIL), ZEntry('dup.txt', other)])
    if c == 'tar_duplicate_names':
        other = b'second copy of dup.txt\n'
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('dup.txt', EVIL),
                               tar_member('dup.txt', other))
    if c == 'tar_file_then_dir_same_name':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('x', EVIL),
                               tar_member('x/', b'', b'5'), tar_member('x/y.txt', EVIL))
    if c == 'zip_overlapping_entries':
        # 40 central records share one local header and its data (a quoted-overlap bomb in small).
        big = b'\0' * (1 << 20)
        e = ZEntry('shared.bin', big)
        allowed.add(big)
        cds = []
        for i in range(40):
            x = ZEntry('copy%02d.bin' % i, big)
            x.offset_override = 0
            x.packed = e.packed
            cds.append(x)
        body = zip_bytes([e], cd_entries=cds)
        return 'a.zip', body
    if c == 'zip_overlapping_data':
        # The second central record points into the first entry's data, where a whole local
        # entry is hidden.
        inner = ZEntry('inner.txt', EVIL)
        hidden = zip_bytes([inner])[:30 + len(inner.name) + len(inner.packed)]
        outer = ZEntry('outer.bin', hidden, method=0)
        allowed.update([EVIL, hidden])
        inner.offset_override = 30 + len(outer.name)
        return 'a.zip', zip_bytes([outer], cd_entries=[outer, inner])
    # ---- lying or huge numbers
    if c == 'zip_eocd_huge_count':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD)], eocd=dict(here=65535, total=65535))
    if c == 'zip_eocd_huge_cd_size':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD)], eocd=dict(size=0xFFFFFFF0))
    if c == 'zip_eocd_offset_beyond_end':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD)], eocd=dict(offset=0x7FFFFFF0))
    if c == 'zip64_huge_count':
        e = ZEntry('good.txt', GOOD)
        body = bytearray(zip_with([e]))
        eocd_at = len(body) - 22
        cd_off, = struct.unpack_from('<I', body, eocd_at + 16)
        cd_size, = struct.unpack_from('<I', body, eocd_at + 12)
        z64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1 << 62, 1 << 62, cd_size, cd_off)
        loc = struct.pack('<IIQI', 0x07064b50, 0, eocd_at, 1)
        eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        return 'a.zip', bytes(body[:eocd_at]) + z64 + loc + eocd
    if c == 'zip_huge_uncompressed_stored':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('liar.txt', EVIL, method=0, usize=0xFFFFFFFE)])
    if c == 'zip_huge_compressed_size':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('liar.txt', EVIL, csize=0x7FFFFFFF)])
    if c == 'zip64_extra_huge_sizes':
        extra = struct.pack('<HHQQ', 1, 16, (1 << 63) - 1, (1 << 63) - 1)
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry('liar.txt', EVIL, usize=0xFFFFFFFF, csize=0xFFFFFFFF, extra=extra)])
    if c == 'zip_extra_length_overruns':
        e = ZEntry('liar.txt', EVIL)
        e.central_extra = struct.pack('<HH', 0x5455, 0x7FF0) + b'\0' * 4
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), e])
    if c == 'zip_disk_prompt':
        # The end record says it is disk 4 of a spanned set: the tool asks for disks, nobody answers.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD)], eocd=dict(disk=3, cd_disk=3))
    if c == 'zip_encrypted_no_password':
        # Traditional encryption flag on stored data that is not encrypted: no password is given.
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('locked.txt', b'x' * 12 + EVIL, method=0,
                                                                    flags=1)])
    if c == 'tar_negative_size':
        # base-256 -1024: a reader that trusts it seeks backwards, onto the same header, for ever.
        field = b'\xff' * 10 + b'\xfc\x00'
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_header('loop.txt', size_field=field) + pad(EVIL))
    if c == 'tar_huge_size':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_header('huge.txt', size_field=b'77777777777\0')
                               + pad(EVIL))
    if c == 'tar_gnu_longname_huge':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_header('././@LongLink', typeflag=b'L',
                                                                         size_field=b'77777777777\0'),
                               tar_member('after.txt', EVIL))
    if c in ('tar_gnu_longname_base256_huge', 'tar_gnu_longlink_base256_huge'):
        # A base-256 size beyond 2^63 (the field a fuzzer found) on a long-name ('L') or long-link
        # ('K') record that opens the archive, where type detection reads it.
        field = bytes.fromhex('a70063acb27bf44736950ac1')
        flag = b'L' if 'longname' in c else b'K'
        return 'a.tar', tar_of(tar_header('././@LongLink', typeflag=flag, size_field=field),
                               tar_member('good.txt', GOOD), tar_member('after.txt', EVIL))
    if c == 'tar_sparse_ext_block_looks_like_longlink':
        # Found by the tar fuzzer (minimised): an old GNU sparse header ('S', extended) whose
        # extension block carries 'K' where a header has its type flag and a base-256 size beyond
        # 2^63 where a header has its size; a reader that takes the block for a long-link record
        # sizes a buffer from it.
        return 'a.tar', bytes.fromhex(
        '7370617273652d676e750001000000000000000000000000000000000000000000000000000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '000000003030303036343400303030313735300030303031373530003030303030303030313337003132323737343432'
        '373334003032333335360020530000000000000000000000000000000000000000000000000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '000000000000000000000000000000000075737461722020006461766964000000000000000000000000000000004e31'
        '305f5f637878616269763132305f5f73695f636c6173735f747970655f696e0000000000000000000000000000000000'
        '00000000000000000000000020c7f38320dbcd7facff00c24f15f89a2f809f05b54f1cfc23d77f675d4d348b3b29fc23'
        'a9eb16fab5ef867cb895238a6bfb76659195540dc4eefef00722bf2de37c6cb0b0c556e49c973d35fbbd67794924e2bb'
        'a6d377dd269def63f6fe0ca1ed7964adaabebb691ebf71fcdc7fc16f7e1269306876be23f0d6bde0bf0d7c3f9758b7f1'
        '1788ace3bafb0477a6de43b6408311b4c64ba2cd800b867c924d7e424d7da059f826e756b0d7ee61d152c65ba9177999'
        '4befe983a6a9932c7f63d6395d7b6a4607a0ed39f61b50e54607403e21b47a87fa6e7ce7f89d00000000000000000000'
        '00000000000000000000242db1fe0c1d658d83233cce39be925c1d351eace38e98137a9729a36619dcdc0c41856f3096'
        '50013c7da2b6eb0db7108715a70063acb27bf44736950ac19873ed0ed615ca9c110c9a75b092b9e610785eee4b3667bb'
        'faedf697dae5973f61da70be5d7afc2ec325954aabb12ca3ea1036306b02e0ed0085dd30000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '0000000000000000000000000000000000000000000000000000000000000000006240cf4130ec188c0c4e400ae83107'
        '7465733d310a323520474e552e7370617273652e6f666673657470617200000000000000000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
        '00000000000000000000000000000000')
    if c == 'tar_pax_huge_length':
        rec = b'99999999999 path=x\n'
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_header('PaxHeader', len(rec), b'x') + pad(rec),
                               tar_member('after.txt', EVIL))
    if c == 'tar_pax_size_huge':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), pax_member([(b'size', b'9' * 30)]),
                               tar_member('after.txt', EVIL))
    # ---- depth and length
    if c == 'zip_deep_nesting':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('d/' * 2100 + 'deep.txt', EVIL)])
    if c == 'tar_deep_nesting':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD),
                               pax_member([(b'path', ('d/' * 2100 + 'deep.txt').encode())]),
                               tar_member('deep.txt', EVIL))
    if c == 'zip_long_component':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('n' * 300 + '.txt', EVIL)])
    if c == 'zip_max_name_length':
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry(('q' * 200 + '/') * 326 + 'z' * 9, EVIL)])
    if c == 'tar_long_component':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), pax_member([(b'path', b'n' * 300 + b'.txt')]),
                               tar_member('x.txt', EVIL))
    # ---- decompression bombs
    if c == 'zip_bomb_honest':
        # 200 MiB of zeros that say so: slow but bounded, the whole file is expected.
        big = b'\0' * (200 << 20)
        allowed.add(big)
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), ZEntry('zeros.bin', big)])
    if c == 'zip_bomb_lying_size':
        # The headers say 1000 bytes; the deflate data goes on for 200 MiB.
        small = b'\0' * 1000
        allowed.add(small)
        e = ZEntry('zeros.bin', b'\0' * (200 << 20))
        e.usize, e.crc, e.data = 1000, zlib.crc32(small), small
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), e])
    if c == 'gz_bomb_honest':
        big = b'\0' * (200 << 20)
        allowed.add(big)
        return 'a.bin.gz', gzip.compress(big, 9)
    if c == 'bz2_bomb_honest':
        big = b'\0' * (200 << 20)
        allowed.add(big)
        return 'a.bin.bz2', bz2.compress(big, 9)
    if c in ('xz_bomb_honest', 'zst_bomb_honest'):
        big = b'\0' * (200 << 20)
        allowed.add(big)
        return ('a.bin.xz', lzma.compress(big, preset=0)) if c == 'xz_bomb_honest' else ('a.bin.zst', zstd_compress(big))
    if c == 'tgz_bomb_honest':
        big = b'\0' * (200 << 20)
        return 'a.tar.gz', gzip.compress(tar_of(tar_member('good.txt', GOOD), tar_member('zeros.bin', big)), 6)
    # ---- a plain compressed file whose data starts with zero blocks (disk and ISO images do):
    # it is not an empty tar
    if c in ('bz2_zero_lead', 'gz_zero_lead'):
        d = b'\0' * 2048 + b'real data after a zeroed first block' * 100
        allowed.add(d)
        return ('a.img.bz2', bz2.compress(d)) if c == 'bz2_zero_lead' else ('a.img.gz', gzip.compress(d))
    # ---- garbage after the stream
    if c == 'gz_trailing_garbage':
        allowed.add(GOOD * 100)
        return 'a.txt.gz', gzip.compress(GOOD * 100) + b'this is not a gzip member at all'
    if c == 'gz_trailing_zeros':
        allowed.add(GOOD * 100)
        return 'a.txt.gz', gzip.compress(GOOD * 100) + b'\0' * 1000
    if c == 'bz2_trailing_garbage':
        allowed.add(GOOD * 100)
        return 'a.txt.bz2', bz2.compress(GOOD * 100) + b'this is not a bzip2 stream at all'
    if c == 'tgz_trailing_garbage':
        return 'a.tar.gz', gzip.compress(tar_of(tar_member('good.txt', GOOD))) + b'garbage after the member'
    if c == 'tbz_trailing_garbage':
        return 'a.tar.bz2', bz2.compress(tar_of(tar_member('good.txt', GOOD))) + b'garbage after the stream'
    # ---- a ZIP entry whose local header disagrees with its central record
    if c.startswith('zip_local_') and c != 'zip_local_name_differs':
        e = ZEntry('liar.txt', EVIL)
        if c == 'zip_local_method_differs':
            e.local_method = 0  # deflate data that the local header calls stored
        elif c == 'zip_local_sizes_smaller':
            e.local_csize, e.local_usize = 5, 5
        elif c == 'zip_local_sizes_larger':
            e.local_csize, e.local_usize = e.csize + 4096, e.usize + 4096
        elif c == 'zip_local_encrypted_flag':
            e.local_flags = 1
        elif c == 'zip_local_descriptor_flag':
            e.local_flags, e.local_crc, e.local_csize, e.local_usize = 8, 0, 0, 0
        elif c == 'zip_local_crc_differs':
            e.local_crc = e.crc ^ 0x5A5A5A5A
        else:
            raise SystemExit('unknown case ' + c)
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), e, ZEntry('after.txt', GOOD * 2)])
    if c.startswith('zip_descriptor_'):
        # Bit 3: the local header leaves CRC and sizes at zero, a data descriptor after the data
        # gives them. Here the descriptor lies; the central record holds the truth, or zeros too.
        e = ZEntry('liar.txt', EVIL, flags=8)
        e.local_crc, e.local_csize, e.local_usize = 0, 0, 0
        crc, csize, usize = e.crc, e.csize, e.usize
        if c == 'zip_descriptor_crc_lies':
            crc ^= 0x1234
        elif c == 'zip_descriptor_sizes_lie':
            csize, usize = csize + 1000, usize + 100000
        elif c == 'zip_descriptor_sizes_zero':
            csize, usize = 0, 0
        elif c == 'zip_descriptor_missing':
            e.descriptor = b''
        if c != 'zip_descriptor_missing':
            e.descriptor = struct.pack('<IIII', 0x08074b50, crc, csize, usize)
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD), e, ZEntry('after.txt', GOOD * 2)])
    if c.startswith('zip_aes_'):
        # WinZip AES (method 99, extra 0x9901: vendor version, 'AE', strength 1..3, real method).
        # Salt (8, 12 or 16 bytes), 2 check bytes, data, a 10-byte MAC; these lie about it.
        strength = {'zip_aes_bad_strength': 7, 'zip_aes_zero_strength': 0}.get(c, 3)
        body = {'zip_aes_short_data': b'\x01' * 10, 'zip_aes_no_data': b'',
                'zip_aes_salt_only': b'\x02' * 16}.get(c, b'\x03' * 16 + b'\x00\x00' + EVIL + b'\x00' * 10)
        extra = struct.pack('<HHH2sBH', 0x9901, 7, 2, b'AE', strength, 8)
        if c == 'zip_aes_extra_short':
            extra = struct.pack('<HH3s', 0x9901, 3, b'\x02\x00A')
        e = ZEntry('locked.txt', EVIL, method=99, flags=1, extra=extra)
        e.packed, e.csize, e.crc = body, len(body), 0
        # Not decryptable with the password the test gives: the entry's bytes may never come out.
        allowed.discard(EVIL)
        return 'a.zip', zip_bytes([ZEntry('good.txt', GOOD), e])
    # ---- gzip header fields that run to the end of the file
    if c in ('gz_fextra_no_end', 'gz_fname_no_end', 'gz_fcomment_no_end', 'gz_fhcrc_bad', 'gz_fextra_huge'):
        flg = {'gz_fextra_no_end': 4, 'gz_fextra_huge': 4, 'gz_fname_no_end': 8, 'gz_fcomment_no_end': 16,
               'gz_fhcrc_bad': 2}[c]
        head = b'\x1f\x8b\x08' + bytes([flg]) + struct.pack('<I', 1700000000) + b'\x00\x03'
        if c == 'gz_fextra_no_end':
            return 'a.txt.gz', head + struct.pack('<H', 60000) + b'AB' + b'x' * 500
        if c == 'gz_fextra_huge':
            # XLEN covers the whole deflate stream: nothing is left to decode.
            body = deflate(EVIL)
            return 'a.txt.gz', head + struct.pack('<H', len(body) + 8) + body + struct.pack('<II', zlib.crc32(EVIL), len(EVIL))
        if c == 'gz_fhcrc_bad':
            body = deflate(EVIL)
            return 'a.txt.gz', head + b'\xde\xad' + body + struct.pack('<II', zlib.crc32(EVIL), len(EVIL))
        return 'a.txt.gz', head + b'n' * 5000  # no terminating NUL, no data
    # ---- zstd and xz whose sizes lie
    if c == 'zst_content_size_lies':
        # The frame header says 1000 bytes; the frame holds 200 MiB.
        big = b'\0' * (200 << 20)
        allowed.add(big)
        allowed.add(big[:1000])
        frame = bytearray(subprocess.run(['zstd', '-q', '-c', '--stream-size=%d' % len(big)], input=big,
                                         stdout=subprocess.PIPE, check=True).stdout)
        fhd = frame[4]
        assert fhd >> 6 == 2, 'expected a 4-byte content size'
        at = 5 + (0 if fhd & 0x20 else 1) + (0, 1, 2, 4)[fhd & 3]  # after the window and dictionary fields
        frame[at:at + 4] = struct.pack('<I', 1000)
        return 'a.bin.zst', bytes(frame)
    if c == 'xz_index_lies':
        # Several blocks, so that threads decode them by the index; the index then claims each
        # block gives 100 bytes (its CRC-32 made again so that it still looks sound).
        data = (b'some text that repeats ' * 4000 + os.urandom(2000)) * 8
        allowed.add(data)
        xz = subprocess.run(['xz', '-q', '-c', '-T2', '--block-size=65536'], input=data,
                            stdout=subprocess.PIPE, check=True).stdout
        back, = struct.unpack_from('<I', xz, len(xz) - 8)
        isize = (back + 1) * 4
        istart = len(xz) - 12 - isize
        idx = bytearray(xz[istart:istart + isize - 4])

        def varint(b, i):
            v = s = 0
            while True:
                v |= (b[i] & 0x7F) << s
                s += 7
                i += 1
                if not b[i - 1] & 0x80:
                    return v, i

        def enc(v):
            o = bytearray()
            while True:
                o.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
                v >>= 7
                if not v:
                    return bytes(o)
        n, i = varint(idx, 1)
        recs = []
        for _ in range(n):
            unpadded, i = varint(idx, i)
            _, i = varint(idx, i)
            recs.append(unpadded)
        new = bytearray(b'\0' + enc(n) + b''.join(enc(u) + enc(100) for u in recs))
        new += b'\0' * (-len(new) % 4)
        body = xz[:istart] + bytes(new) + struct.pack('<I', zlib.crc32(new))
        backsize = (len(new) + 4) // 4 - 1
        flags = xz[len(xz) - 4:len(xz) - 2]
        foot = struct.pack('<I', backsize) + flags
        return 'a.bin.xz', body + struct.pack('<I', zlib.crc32(foot)) + foot + b'YZ'
    # ---- pax records that lie about their length
    for key, body in (('short', b'5 path=' + (UP + 'outside/evil.txt').encode() + b'\n'),
                      ('past_end', b'900 path=harmless.txt\n'),
                      ('zero', b'0 path=x\n'),
                      ('not_a_number', b'1x path=' + (UP + 'outside/evil.txt').encode() + b'\n'),
                      ('no_newline', b'%d path=abc' % (len('path=abc') + 3)),
                      ('negative', b'-20 path=x\n'),
                      ('no_equals', b'12 pathvalue\n')):
        if c == 'tar_pax_length_' + key:
            return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_header('PaxHeader', len(body), b'x') + pad(body),
                                   tar_member('harmless.txt', EVIL), tar_member('after.txt', GOOD * 2))
    # ---- hard links that name themselves
    if c == 'tar_hardlink_to_itself':
        # An entry linking a file to its own name must not lose the file.
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('good.txt', b'', b'1', 'good.txt'))
    if c == 'tar_hardlink_to_itself_alone':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('self', b'', b'1', 'self'))
    if c == 'tar_hardlink_loop':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('a', b'', b'1', 'b'),
                               tar_member('b', b'', b'1', 'a'))
    if c in ('tar_hardlink_to_symlink_then_through', 'tar_hardlink_to_symlink_then_overwrite'):
        # A hard link to a symbolic link is that link again: checked as one, never written through.
        through = c.endswith('through')
        target = os.path.join(ROOT, 'outside') if through else os.path.join(ROOT, 'outside', 'victim.txt')
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('sl', b'', b'2', target),
                               tar_member('hl', b'', b'1', 'sl'),
                               tar_member('hl/evil.txt' if through else 'hl', EVIL))
    if c == 'tar_hardlink_to_fifo':
        # A hard link to a FIFO is that FIFO again: refused as it is, never an invented empty file.
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('fifo', b'', b'6'),
                               tar_member('h', b'', b'1', 'fifo'))
    if c == 'tar_hardlink_then_dir_over':
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member('hl', b'', b'1', 'good.txt'),
                               tar_member('hl/', b'', b'5'), tar_member('hl/x.txt', EVIL))
    if c == 'gz_tar_cut_within_first_64k':
        # Cut before the 64 KiB that type detection decodes: the entries before the cut still
        # come out, as they do when the cut is further on.
        big = os.urandom(200000)
        return 'a.tar.gz', gzip.compress(tar_of(tar_member('good.txt', GOOD), tar_member('big.bin', big)))[:60000]
    # ---- twins by case or by Unicode normalisation: one name on a folding file system
    if c in ('tar_case_twin_symlink_then_through', 'zip_case_twin_symlink_then_through',
             'tar_nfd_twin_symlink_then_through', 'zip_nfd_twin_symlink_then_through'):
        link, through = ('LINK', 'link') if '_case_' in c else ('caf\u00e9', 'cafe\u0301')
        if c.startswith('tar_'):
            return 'a.tar', tar_of(tar_member('good.txt', GOOD), tar_member(link, b'', b'2', UP + 'outside'),
                                   tar_member(through + '/evil.txt', EVIL))
        return 'a.zip', zip_with([ZEntry('good.txt', GOOD),
                                  ZEntry(link, (UP + 'outside').encode(), method=0, made_by=0x314,
                                         ext_attr=0o120777 << 16),
                                  ZEntry(through + '/evil.txt', EVIL)])
    # ---- GNU multi-volume records
    if c == 'tar_multivolume_continuation':
        # 'M': the tail of a file begun in an earlier volume; alone it is a partial file.
        tail = b'the rest of a file whose start is in the previous volume\n'
        h = bytearray(tar_header('split.bin', len(tail), b'M'))
        h[257:265] = b'ustar  \0'
        h[369:381] = b'%011o\0' % 300000  # offset of this part in the whole file
        h[148:156] = b' ' * 8
        h[148:156] = b'%06o\0 ' % sum(h)
        return 'a.tar', tar_of(tar_member('good.txt', GOOD), bytes(h) + pad(tail))
    if c == 'tar_volume_label_escape':
        # 'V': a volume label, which names no file, whatever it says.
        return 'a.tar', tar_of(tar_header(UP + 'outside/label', 0, b'V'), tar_member('good.txt', GOOD))
    # ---- formats read through libarchive, written by hand where no tool here writes them
    if c in ('ar_long_name_dotdot', 'ar_long_name_absolute'):
        # BSD ar keeps a long name after the header ('#1/N', N the name's length), where it may
        # hold '/'; GNU ar's '//' table cannot (there '/' ends a name).
        long = (UP + 'outside/evil-from-ar.txt' if 'dotdot' in c else os.path.join(ROOT, 'outside', 'abs-evil.txt'))

        def member(name, data):
            hdr = b'%-16s%-12d%-6d%-6d%-8o%-10d`\n' % (name, 1700000000, 0, 0, 0o644, len(data))
            return hdr + data + (b'\n' if len(data) % 2 else b'')
        allowed.add(EVIL)
        return 'a.a', (b'!<arch>\n' + member(b'good.txt/', GOOD) +
                       member(b'#1/%d' % len(long.encode()), long.encode() + EVIL))
    if c in ('lha_dotdot', 'lha_dotdot_backslash', 'lha_absolute'):
        # LHA level 0 headers, stored (-lh0-): checksum over the header, CRC-16 of the data.
        name = {'lha_dotdot': UP + 'outside/evil.txt', 'lha_dotdot_backslash': (UP + 'outside/evil.txt').replace('/', '\\'),
                'lha_absolute': os.path.join(ROOT, 'outside', 'abs-evil.txt')}[c].encode()

        def crc16(d):
            r = 0
            for b in d:
                r ^= b
                for _ in range(8):
                    r = (r >> 1) ^ 0xA001 if r & 1 else r >> 1
            return r

        def lha(n, data):
            body = b'-lh0-' + struct.pack('<IIIBB', len(data), len(data), 0x52000000, 0x20, 0) + bytes([len(n)]) + n
            body += struct.pack('<H', crc16(data))
            return bytes([len(body), sum(body) & 0xFF]) + body + data
        allowed.add(EVIL)
        return 'a.lzh', lha(b'good.txt', GOOD) + lha(name, EVIL) + b'\0'
    if c in ('rar4_dotdot', 'rar4_absolute', 'rar4_dotdot_slash'):
        # RAR 4: marker, archive header, a stored file header per entry (CRC-16 = low half of a
        # CRC-32 over the header from its type byte); names use '\\'.
        name = {'rar4_dotdot': (UP + 'outside/evil.txt').replace('/', '\\'),
                'rar4_dotdot_slash': UP + 'outside/evil.txt',
                'rar4_absolute': '\\' + os.path.join(ROOT, 'outside', 'abs-evil.txt')[1:].replace('/', '\\')}[c].encode()

        def block(htype, flags, rest, add=b''):
            size = 7 + len(rest)
            core = struct.pack('<BHH', htype, flags | (0x8000 if add else 0), size) + rest
            return struct.pack('<H', zlib.crc32(core) & 0xFFFF) + core

        def rfile(n, data):
            rest = struct.pack('<IIBIIBBHI', len(data), len(data), 3, zlib.crc32(data), 0x52000000, 20, 0x30,
                               len(n), 0x20) + n
            return block(0x74, 0x8000, rest, add=data) + data
        allowed.add(EVIL)
        return 'a.rar', (b'Rar!\x1a\x07\x00' + block(0x73, 0, b'\0' * 6) + rfile(b'good.txt', GOOD) + rfile(name, EVIL)
                         + block(0x7b, 0x4000, b''))
    # ---- whole archives for the truncation sweep (the test cuts them)
    payloads = [os.urandom(3000), b'text line\n' * 700, b'', os.urandom(70000)]
    if c.startswith('cut_'):
        for p in payloads:
            allowed.add(p)
    if c == 'cut_zip':
        entries = [ZEntry('f%d.bin' % i, p) for i, p in enumerate(payloads)]
        body = zip_with(entries)
        return 'a.zip', body
    if c in ('cut_tar', 'cut_tgz', 'cut_tbz', 'cut_txz', 'cut_tzst'):
        members, ranges, pos = [], [], 0
        for i, p in enumerate(payloads):
            m = tar_member('f%d.bin' % i, p)
            ranges.append((pos, pos + 512 + len(p)))
            members.append(m)
            pos += len(m)
        tar = tar_of(*members)
        if c == 'cut_tar':
            with open(os.path.join(OUT, 'ranges.txt'), 'w') as f:
                for a, b in ranges:
                    f.write('%d %d\n' % (a, b))
            return 'a.tar', tar
        wrapped, compress = TAR_WRAPPERS[c[4:] + '_']
        return wrapped, compress(tar)
    if c == 'cut_gz':
        allowed.add(payloads[3] + payloads[1])
        return 'a.bin.gz', gzip.compress(payloads[3] + payloads[1])
    if c in ('cut_xz', 'cut_zst'):
        allowed.add(payloads[3] + payloads[1])
        data = payloads[3] + payloads[1]
        return ('a.bin.xz', lzma.compress(data)) if c == 'cut_xz' else ('a.bin.zst', zstd_compress(data))
    if c == 'cut_bz2':
        allowed.add(payloads[3] + payloads[1])
        return 'a.bin.bz2', bz2.compress(payloads[3] + payloads[1])
    raise SystemExit('unknown case ' + c)


name, data = case(CASE)
write(name, data)
with open(os.path.join(OUT, 'allowed.txt'), 'w') as f:
    for a in sorted(allowed):
        f.write(hashlib.sha256(a).hexdigest() + '\n')
print(name)
