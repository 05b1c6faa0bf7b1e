#!/usr/bin/python3
"""Files that other programs write, opened by picconv and by the peers, pixels compared.

A manual sweep, not run by CI: it needs many tools that neither the build nor the tests need, and
none of them is in scripts/deps.sh. On Debian 12:

    apt-get install imagemagick graphicsmagick python3-pil libgdk-pixbuf2.0-bin python3-gi \
        gir1.2-gdkpixbuf-2.0 libjpeg-turbo-progs libimage-exiftool-perl qt6-base-dev netpbm \
        ffmpeg ghostscript

Writers: ImageMagick 6 (/usr/bin/convert, never a `convert` earlier on PATH), GraphicsMagick,
Pillow, gdk-pixbuf, Qt 6 (a small QImage tool compiled here), cjpeg/jpegtran, exiftool, netpbm
(ppmtobmp, pamtowinicon, ppmtojpeg), ffmpeg (its BMP and JPEG encoders), and a few
files built byte by byte where no writer makes the layout (top-down rows, OS/2 2.x headers, RLE4
at odd widths, short palettes). Readers: picconv (to an uncompressed BMP), Pillow, ImageMagick,
GraphicsMagick, gdk-pixbuf, Qt, and djpeg for JPEG files.

Outcome per file:
  same       picconv opened it and its pixels are the peers' consensus (JPEG: djpeg's BMP to the
             byte; BMP and icons: RGB exact, or within 2 levels for channels of fewer than 8 bits,
             and alpha where picconv keeps it)
  differs    picconv opened it and shows other pixels than the consensus
  refused    picconv refused it while every peer opened it
  refused-ok picconv refused it and so did at least one peer (the peers named)
  no-consensus  the peers that opened it disagree with one another

Usage, from the project root after a build:
    /usr/bin/python3 scripts/peer_sweep.py [--picconv build/picconv/picconv] [--keep DIR] [-k NAME]
"""
import argparse
import collections
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IM = '/usr/bin/convert'
ICC = '/usr/share/color/icc/ghostscript/srgb.icc'  # Debian's ghostscript; any RGB profile does

QT_TOOL = r'''
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
// qtdump FILE: the largest (then deepest) image of FILE as "W H\n" and RGBA rows, top first.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QImageReader r(QString::fromLocal8Bit(argv[1]));
    r.setAutoTransform(false);
    QImage best;
    int bestDepth = -1;
    for (int i = 0; i < qMax(1, r.imageCount()); ++i) {
        if (i > 0 && !r.jumpToImage(i)) break;
        QImage im = r.read();
        if (im.isNull()) { if (i == 0) { fprintf(stderr, "%s\n", qPrintable(r.errorString())); return 1; } continue; }
        const long long a = (long long)im.width() * im.height(), b = (long long)best.width() * best.height();
        if (best.isNull() || a > b || (a == b && im.depth() > bestDepth)) { best = im; bestDepth = im.depth(); }
    }
    if (best.isNull()) return 1;
    best = best.convertToFormat(QImage::Format_RGBA8888);
    printf("%d %d\n", best.width(), best.height());
    fflush(stdout);
    for (int y = 0; y < best.height(); ++y) fwrite(best.constScanLine(y), 4, best.width(), stdout);
    return 0;
}
'''

QT_SAVE = r'''
#include <QGuiApplication>
#include <QImage>
// qtsave IN OUT [FORMAT [QUALITY]]: reads IN and writes it with Qt's own writer.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QImage im(QString::fromLocal8Bit(argv[1]));
    if (argc > 4) { int n = atoi(argv[4]); if (n < 0) im = im.convertToFormat(QImage::Format_Indexed8); }
    return im.save(QString::fromLocal8Bit(argv[2]), argc > 3 ? argv[3] : nullptr,
                   argc > 4 && atoi(argv[4]) > 0 ? atoi(argv[4]) : -1) ? 0 : 1;
}
'''


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **kw)


def build_qt(work):
    flags = run(['pkg-config', '--cflags', '--libs', 'Qt6Gui']).stdout.decode().split()
    tools = {}
    for name, src in (('qtdump', QT_TOOL), ('qtsave', QT_SAVE)):
        path = os.path.join(work, name + '.cpp')
        with open(path, 'w') as f:
            f.write(src)
        exe = os.path.join(work, name)
        r = run(['g++', '-std=c++17', '-fPIC', '-O1', path, '-o', exe] + flags)
        if r.returncode:
            sys.exit('building %s failed: %s' % (name, r.stderr.decode()))
        tools[name] = exe
    return tools


# ---- decoded pictures: (width, height, bytes RGBA top row first, has_alpha) ----

def parse_bmp(raw):
    """picconv's own output: uncompressed, 40-byte header, optional masks and palette."""
    off, = struct.unpack_from('<I', raw, 10)
    hs, w, h, _, bits, comp = struct.unpack_from('<IiiHHI', raw, 14)
    top = h < 0
    h = abs(h)
    pal = []
    if bits <= 8:
        n = struct.unpack_from('<I', raw, 46)[0] or (1 << bits)
        for k in range(n):
            b, g, r_, _ = raw[14 + hs + 4 * k:18 + hs + 4 * k]
            pal.append((r_, g, b))
    if comp == 3:
        masks = struct.unpack_from('<III', raw, 14 + hs)
    elif bits == 16:
        masks = (0x7C00, 0x3E0, 0x1F)
    else:
        masks = (0xFF0000, 0xFF00, 0xFF)
    stride = (w * bits + 31) // 32 * 4
    out = bytearray()
    alpha = bits == 32 and comp == 0

    def chan(v, m):
        if not m:
            return 0
        s = (m & -m).bit_length() - 1
        mx = m >> s
        return ((v & m) >> s) * 255 // mx if mx == 255 else round(((v & m) >> s) * 255 / mx)

    for y in range(h):
        fy = y if top else h - 1 - y
        row = raw[off + fy * stride: off + (fy + 1) * stride]
        for x in range(w):
            if bits <= 8:
                i = (row[x * bits // 8] >> (8 - bits - (x * bits % 8))) & ((1 << bits) - 1)
                r_, g, b = pal[i] if i < len(pal) else (0, 0, 0)
                out += bytes((r_, g, b, 255))
            elif bits == 24:
                b, g, r_ = row[3 * x:3 * x + 3]
                out += bytes((r_, g, b, 255))
            elif bits == 32 and comp == 0:
                b, g, r_, a = row[4 * x:4 * x + 4]
                out += bytes((r_, g, b, a))
            else:
                v = struct.unpack_from('<H' if bits == 16 else '<I', row, x * bits // 8)[0]
                out += bytes((chan(v, masks[0]), chan(v, masks[1]), chan(v, masks[2]), 255))
    return w, h, bytes(out), alpha


def picconv(exe, path, work):
    out = os.path.join(work, 'pc-out.bmp')
    if os.path.exists(out):
        os.remove(out)
    r = run([exe, '-q', path, '--to', 'bmp', '-o', out])
    msg = r.stderr.decode(errors='replace').strip().replace('\n', ' | ')
    if r.returncode == 1 or not os.path.exists(out):
        return r.returncode, msg, None
    with open(out, 'rb') as f:
        return r.returncode, msg, f.read()


def frames_pil(path):
    im = Image.open(path)
    if im.format == 'ICO' or im.format == 'CUR':
        sizes = sorted(im.info.get('sizes', [im.size]), key=lambda s: s[0] * s[1])
        im.size = sizes[-1]
    im.load()
    return [(im.width, im.height, im.convert('RGBA').tobytes())]


def frames_magick(cmd, path, multi):
    frames = []
    r = run(cmd + ['identify', '-format', '%w %h\n', path] if cmd[0] == 'gm'
            else ['/usr/bin/identify', '-format', '%w %h\n', path])
    sizes = [tuple(map(int, l.split())) for l in r.stdout.decode().split('\n') if l.strip()]
    if r.returncode or not sizes:
        raise RuntimeError(r.stderr.decode()[:200])
    for k, (w, h) in enumerate(sizes if multi else sizes[:1]):
        src = '%s[%d]' % (path, k)
        conv = (cmd + ['convert'] if cmd[0] == 'gm' else [IM])
        r = run(conv + [src, '-depth', '8', 'rgba:-'])
        if r.returncode and (cmd[0] == 'gm' or not r.stdout):
            raise RuntimeError(r.stderr.decode()[:200])
        if len(r.stdout) == w * h * 4:
            frames.append((w, h, r.stdout))
    if not frames:
        raise RuntimeError('no frame')
    return frames


def frames_pixbuf(path):
    import gi
    gi.require_version('GdkPixbuf', '2.0')
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    w, h, n, rs = pb.get_width(), pb.get_height(), pb.get_n_channels(), pb.get_rowstride()
    px = pb.get_pixels()
    out = bytearray()
    for y in range(h):
        row = px[y * rs: y * rs + w * n]
        if n == 4:
            out += row
        else:
            for x in range(w):
                out += row[3 * x:3 * x + 3] + b'\xff'
    return [(w, h, bytes(out))]


def frames_qt(tool, path):
    r = run([tool, path], env=dict(os.environ, QT_QPA_PLATFORM='offscreen'))
    if r.returncode:
        raise RuntimeError(r.stderr.decode()[:200])
    head, _, body = r.stdout.partition(b'\n')
    w, h = map(int, head.split())
    return [(w, h, body)]


def close(a, b, tol, alpha):
    """RGBA pixels equal (RGB within tol; alpha compared only when both sides carry it; the colour
    of fully transparent pixels not compared)."""
    if len(a) != len(b):
        return False
    if a == b:
        return True
    for i in range(0, len(a), 4):
        if alpha and (a[i + 3] == 0 and b[i + 3] == 0):
            continue
        if alpha and abs(a[i + 3] - b[i + 3]) > tol:
            return False
        for c in range(3):
            # Channels of fewer than 8 bits: within tol, or the same stored value (ImageMagick,
            # GraphicsMagick and Qt widen 4 bits by shifting, 15 -> 240, not 15 -> 255)
            if abs(a[i + c] - b[i + c]) > tol and not (tol and a[i + c] >> 4 == b[i + c] >> 4):
                return False
    return True


def small_channels(path):
    with open(path, 'rb') as f:
        raw = f.read()
    if raw[:4] in (b'\0\0\1\0', b'\0\0\2\0'):  # an icon: any entry of 16 bits
        for k in range(struct.unpack_from('<H', raw, 4)[0]):
            off = struct.unpack_from('<I', raw, 6 + 16 * k + 12)[0]
            if raw[off:off + 4] == b'(\0\0\0' and struct.unpack_from('<H', raw, off + 14)[0] == 16:
                return True
        return False
    if raw[:2] != b'BM' or len(raw) < 30:
        return False
    bits = struct.unpack_from('<H', raw, 28)[0]
    return bits == 16 or (bits == 32 and struct.unpack_from('<I', raw, 30)[0] in (3, 6))


class Peers:
    def __init__(self, qt):
        self.qt = qt

    def decode(self, path, kind):
        multi = kind == 'ico'
        results = {}
        for name, fn in (('pillow', lambda: frames_pil(path)),
                         ('imagemagick', lambda: frames_magick(['im'], path, multi)),
                         ('graphicsmagick', lambda: frames_magick(['gm'], path, multi)),
                         ('gdk-pixbuf', lambda: frames_pixbuf(path)),
                         ('qt', lambda: frames_qt(self.qt, path))):
            try:
                results[name] = fn()
            except Exception as e:  # a peer that cannot open the file
                results[name] = None
        return results


# ---- the writers ----

def source_pictures(work):
    """A few pictures the writers start from (PNG), with gradients, edges and odd sizes."""
    srcs = {}

    def pic(name, w, h, mode='RGB', colours=None, alpha=False):
        im = Image.new('RGBA', (w, h))
        px = im.load()
        for y in range(h):
            for x in range(w):
                px[x, y] = ((x * 255 // max(1, w - 1)), (y * 255 // max(1, h - 1)),
                            ((x * 7 + y * 13) % 256), (((x + y) * 255 // max(1, w + h - 2))
                                                       if alpha else 255))
        if colours:
            im = im.convert('RGB').quantize(colours, method=Image.Quantize.MEDIANCUT)
        elif mode == 'L':
            im = im.convert('L')
        elif not alpha:
            im = im.convert('RGB')
        p = os.path.join(work, name + '.png')
        im.save(p)
        srcs[name] = p

    pic('rgb-37x23', 37, 23)
    pic('rgb-64x48', 64, 48)
    pic('rgba-32x32', 32, 32, alpha=True)
    pic('rgba-48x48', 48, 48, alpha=True)
    pic('gray-31x17', 31, 17, mode='L')
    pic('pal2-29x11', 29, 11, colours=2)
    pic('pal5-33x9', 33, 9, colours=5)
    pic('pal16-45x13', 45, 13, colours=16)
    pic('pal40-71x19', 71, 19, colours=40)
    pic('pal200-127x31', 127, 31, colours=200)
    pic('rgb-1x1', 1, 1)
    pic('rgb-1x57', 1, 57)
    pic('rgb-331x5', 331, 5)
    return srcs


def im(args, out):
    r = run([IM] + args + [out])
    return r.returncode == 0 and os.path.exists(out.split(':', 1)[-1])


def gm(args, out):
    r = run(['gm', 'convert'] + args + [out])
    return r.returncode == 0 and os.path.exists(out.split(':', 1)[-1])


def make_bmps(s, d, qt):
    """(writer, variant, path)"""
    made = []

    def add(writer, variant, ok, path):
        if ok:
            made.append((writer, 'bmp', variant, path))

    for name in ('rgb-37x23', 'rgba-32x32', 'gray-31x17', 'pal2-29x11', 'pal5-33x9', 'pal16-45x13',
                 'pal40-71x19', 'pal200-127x31', 'rgb-1x1', 'rgb-1x57', 'rgb-331x5'):
        src = s[name]
        for fmt in ('bmp2', 'bmp3', 'bmp'):
            p = os.path.join(d, 'im-%s-%s.bmp' % (fmt, name))
            add('imagemagick', fmt + ' ' + name, im([src], '%s:%s' % (fmt, p)), p)
            p = os.path.join(d, 'gm-%s-%s.bmp' % (fmt, name))
            add('graphicsmagick', fmt + ' ' + name, gm([src], '%s:%s' % (fmt, p)), p)
        if name.startswith('pal'):
            for tool, fn in (('imagemagick', im), ('graphicsmagick', gm)):
                p = os.path.join(d, '%s-rle-%s.bmp' % (tool[:2], name))
                add(tool, 'RLE ' + name, fn([src, '-compress', 'RLE'], 'bmp3:' + p), p)
            p = os.path.join(d, 'im-rle4-%s.bmp' % name)
            add('imagemagick', 'RLE4? ' + name,
                im([src, '-colors', '16', '-compress', 'RLE', '-define', 'bmp:format=bmp3'],
                   'bmp3:' + p), p)
        for t in ('Palette', 'TrueColor', 'Grayscale', 'Bilevel', 'PaletteAlpha', 'TrueColorAlpha'):
            p = os.path.join(d, 'im-type%s-%s.bmp' % (t, name))
            add('imagemagick', 'bmp -type ' + t + ' ' + name, im([src, '-type', t], 'bmp:' + p), p)
        for sub in ('RGB565', 'RGB555', 'ARGB4444', 'ARGB1555'):
            p = os.path.join(d, 'im-%s-%s.bmp' % (sub, name))
            add('imagemagick', 'bmp subtype ' + sub + ' ' + name,
                im([src, '-define', 'bmp:subtype=' + sub], 'bmp:' + p), p)
        # Pillow in each mode it writes
        for mode in ('1', 'L', 'P', 'RGB', 'RGBA'):
            p = os.path.join(d, 'pil-%s-%s.bmp' % (mode, name))
            try:
                Image.open(src).convert(mode).save(p)
                add('pillow', 'mode ' + mode + ' ' + name, True, p)
            except Exception:
                pass
        p = os.path.join(d, 'pixbuf-%s.bmp' % name)
        r = run(['/usr/bin/python3', '-c', PIXBUF_SAVE, src, p, 'bmp'])
        add('gdk-pixbuf', name, r.returncode == 0, p)
        for q, tag in ((0, ''), (-1, '-indexed')):
            p = os.path.join(d, 'qt%s-%s.bmp' % (tag, name))
            r = run([qt['qtsave'], src, p, 'BMP', str(q)],
                    env=dict(os.environ, QT_QPA_PLATFORM='offscreen'))
            add('qt', name + tag, r.returncode == 0, p)
    made += hand_bmps(s, d)
    # netpbm: Windows and OS/2 headers at each depth it writes
    for name in ('rgb-37x23', 'pal2-29x11', 'pal16-45x13', 'pal200-127x31', 'rgb-1x57'):
        ppm = os.path.join(d, 'src-np-%s.ppm' % name)
        Image.open(s[name]).convert('RGB').save(ppm)
        for form in ('-windows', '-os2'):
            for bpp in ('1', '4', '8', '24'):
                p = os.path.join(d, 'netpbm%s-%s-%s.bmp' % (form, bpp, name))
                with open(p, 'wb') as f:
                    r = subprocess.run(['ppmtobmp', form, '-bpp', bpp, ppm], stdout=f,
                                       stderr=subprocess.DEVNULL)
                add('netpbm', '%s %s-bit %s' % (form[1:], bpp, name), r.returncode == 0, p)
    # a V5 header with an embedded colour profile after the pixels
    if os.path.exists(ICC):
        for name in ('rgb-37x23', 'rgba-32x32', 'pal16-45x13'):
            p = os.path.join(d, 'im-icc-%s.bmp' % name)
            add('imagemagick', 'V5 with ICC profile ' + name, im([s[name], '-profile', ICC],
                                                                 'bmp:' + p), p)
    # ffmpeg's BMP encoder, each pixel format it writes
    for name in ('rgb-37x23', 'rgba-32x32', 'rgb-1x57'):
        for fmt in ('bgra', 'bgr24', 'rgb565le', 'rgb555le', 'rgb444le', 'rgb8', 'bgr8',
                    'rgb4_byte', 'bgr4_byte', 'gray', 'pal8', 'monob'):
            p = os.path.join(d, 'ffmpeg-%s-%s.bmp' % (fmt, name))
            r = run(['ffmpeg', '-loglevel', 'error', '-y', '-i', s[name], '-pix_fmt', fmt, p])
            add('ffmpeg', fmt + ' ' + name, r.returncode == 0 and os.path.exists(p), p)
    # long rows and many rows (ImageMagick's policy refuses 65500 columns; these two do not)
    wide = Image.new('RGB', (65500, 8))
    wide.putdata([(x % 256, (x >> 8) % 256, y * 32) for y in range(8) for x in range(65500)])
    src = os.path.join(d, 'src-wide.png')
    wide.save(src)
    for v, fn in (('24-bit', lambda p: wide.save(p)), ('8-bit', lambda p: wide.quantize(200).save(p)),
                  ('1x20000', lambda p: wide.crop((0, 0, 8, 8)).resize((3, 20000)).save(p))):
        p = os.path.join(d, 'pil-wide-%s.bmp' % v)
        fn(p)
        add('pillow', '65500x8 ' + v if v != '1x20000' else '3x20000', True, p)
    p = os.path.join(d, 'gm-rle-wide.bmp')
    add('graphicsmagick', 'RLE 65500x8', gm([src, '-colors', '200', '-compress', 'RLE'],
                                            'bmp3:' + p), p)
    return made


PIXBUF_SAVE = r'''
import sys, gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf
pb = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
opts = dict(a.split('=', 1) for a in sys.argv[4:])
pb.savev(sys.argv[2], sys.argv[3], list(opts.keys()), list(opts.values()))
'''


def hand_bmps(s, d):
    """Layouts no writer here makes: top-down rows, OS/2 2.x, short palettes, RLE4 with runs
    past the row's end (as the RLE8 writers pad), a V5 header with an alpha mask."""
    made = []
    im_ = Image.open(s['pal16-45x13']).convert('P')
    w, h = im_.size
    pal = im_.getpalette()[:48]
    idx = im_.tobytes()

    def fh(size, off):
        return b'BM' + struct.pack('<IHHI', size, 0, 0, off)

    def table(n, four=True):
        return b''.join(bytes((pal[3 * k + 2], pal[3 * k + 1], pal[3 * k])) + (b'\0' if four else b'')
                        for k in range(n))

    # 4-bit top-down
    stride = (w * 4 + 31) // 32 * 4
    rows = []
    for y in range(h):
        r = bytearray(stride)
        for x in range(w):
            r[x // 2] |= idx[y * w + x] << (4 if x % 2 == 0 else 0)
        rows.append(bytes(r))
    info = struct.pack('<IiiHHIIiiII', 40, w, -h, 1, 4, 0, 0, 2835, 2835, 16, 0)
    body = info + table(16) + b''.join(rows)
    p = os.path.join(d, 'hand-topdown-4bit.bmp')
    with open(p, 'wb') as f:
        f.write(fh(14 + len(body), 14 + 40 + 64) + body)
    made.append(('hand', 'bmp', 'top-down 4-bit', p))
    # OS/2 2.x 64-byte header, bottom-up 4-bit
    info = struct.pack('<IiiHHIIiiII', 64, w, h, 1, 4, 0, 0, 0, 0, 16, 0) + bytes(24)
    body = info + table(16) + b''.join(reversed(rows))
    p = os.path.join(d, 'hand-os2v2-4bit.bmp')
    with open(p, 'wb') as f:
        f.write(fh(14 + len(body), 14 + 64 + 64) + body)
    made.append(('hand', 'bmp', 'OS/2 2.x 64-byte header', p))
    # OS/2 1.x 12-byte header with a 3-byte palette
    info = struct.pack('<IHHHH', 12, w, h, 1, 4)
    body = info + table(16, four=False) + b''.join(reversed(rows))
    p = os.path.join(d, 'hand-os2v1-4bit.bmp')
    with open(p, 'wb') as f:
        f.write(fh(14 + len(body), 14 + 12 + 48) + body)
    made.append(('hand', 'bmp', 'OS/2 1.x 12-byte header', p))
    # RLE4, each row's padding encoded as pixels (runs past the row's end)
    padded = (w + 7) // 8 * 8
    data = bytearray()
    for y in reversed(range(h)):
        row = list(idx[y * w:(y + 1) * w]) + [0] * (padded - w)
        for x in range(0, padded, 2):
            data += bytes((2, (row[x] << 4) | row[x + 1]))
        data += b'\0\0'
    data += b'\0\1'
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 4, 2, len(data), 0, 0, 16, 0)
    body = info + table(16) + bytes(data)
    p = os.path.join(d, 'hand-rle4-padded-runs.bmp')
    with open(p, 'wb') as f:
        f.write(fh(14 + len(body), 14 + 40 + 64) + body)
    made.append(('hand', 'bmp', 'RLE4 runs past the row', p))
    # 8-bit with a 3-entry table (biClrUsed = 3)
    im3 = Image.open(s['pal5-33x9']).convert('P')
    w3, h3 = im3.size
    p3 = im3.getpalette()[:9]
    i3 = [min(v, 2) for v in im3.tobytes()]
    stride = (w3 + 3) // 4 * 4
    rows = b''.join(bytes(i3[y * w3:(y + 1) * w3]) + bytes(stride - w3) for y in reversed(range(h3)))
    info = struct.pack('<IiiHHIIiiII', 40, w3, h3, 1, 8, 0, 0, 0, 0, 3, 0)
    tab = b''.join(bytes((p3[3 * k + 2], p3[3 * k + 1], p3[3 * k], 0)) for k in range(3))
    body = info + tab + rows
    p = os.path.join(d, 'hand-8bit-3colours.bmp')
    with open(p, 'wb') as f:
        f.write(fh(14 + len(body), 14 + 40 + 12) + body)
    made.append(('hand', 'bmp', '8-bit, 3-entry table', p))
    # 16 bits 5-6-5 in a V4 (108-byte) header; 32 bits with an alpha mask in the 56-byte (Adobe)
    # header; 32 bits in the 52-byte one
    rgb = Image.open(s['rgb-37x23']).convert('RGB')
    w4, h4 = rgb.size
    px = rgb.load()
    for bits, hsize, masks, name in ((16, 108, (0xF800, 0x7E0, 0x1F, 0), 'V4 16-bit 5-6-5'),
                                     (32, 56, (0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                                      '56-byte header, alpha mask'),
                                     (32, 52, (0xFF, 0xFF00, 0xFF0000, 0), '52-byte header, RGBX')):
        stride = (w4 * bits + 31) // 32 * 4
        rows = bytearray()
        for y in reversed(range(h4)):
            r_ = bytearray()
            for x in range(w4):
                r, g, b = px[x, y]
                if bits == 16:
                    r_ += struct.pack('<H', (r >> 3) << 11 | (g >> 2) << 5 | b >> 3)
                elif masks[0] == 0xFF:
                    r_ += bytes((r, g, b, 0))
                else:
                    r_ += bytes((b, g, r, 255))
            rows += r_ + bytes(stride - len(r_))
        info = struct.pack('<IiiHHIIiiII', hsize, w4, h4, 1, bits, 3, len(rows), 0, 0, 0, 0)
        info += struct.pack('<IIII', *masks)[:hsize - 40]
        info += bytes(hsize - len(info))
        p = os.path.join(d, 'hand-%s.bmp' % name.split()[0].replace('-', ''))
        p = os.path.join(d, 'hand-%d-%d.bmp' % (hsize, bits))
        with open(p, 'wb') as f:
            f.write(fh(14 + hsize + len(rows), 14 + hsize) + info + bytes(rows))
        made.append(('hand', 'bmp', name, p))
    return made


def cut_copies(made, d):
    """Files cut short the way downloads are: a BMP and an icon of each writer at 60 %."""
    out = []
    seen = set()
    for writer, kind, variant, path in made:
        if (writer, kind) in seen or kind not in ('bmp', 'ico') or writer == 'hand':
            continue
        if 'rgb-37x23' not in path and 'rgb-64x48' not in path:
            continue
        seen.add((writer, kind))
        with open(path, 'rb') as f:
            data = f.read()
        p = os.path.join(d, 'cut60-' + os.path.basename(path))
        with open(p, 'wb') as f:
            f.write(data[:len(data) * 6 // 10])
        out.append((writer, kind + '-cut', variant + ' cut to 60 %', p))
    return out


def make_icons(s, d, qt):
    made = []

    def add(writer, variant, ok, path, kind='ico'):
        if ok:
            made.append((writer, kind, variant, path))

    for name in ('rgba-48x48', 'rgb-64x48', 'pal16-45x13', 'rgba-32x32'):
        src = s[name]
        img = Image.open(src)
        p = os.path.join(d, 'pil-%s.ico' % name)
        img.save(p)
        add('pillow', 'default ' + name, True, p)
        p = os.path.join(d, 'pil-sizes-%s.ico' % name)
        img.save(p, sizes=[(16, 16), (24, 24), (32, 32), (48, 48)])
        add('pillow', 'sizes 16-48 ' + name, True, p)
        p = os.path.join(d, 'pil-bmpfmt-%s.ico' % name)
        try:
            img.save(p, bitmap_format='bmp')
            add('pillow', 'bitmap_format=bmp ' + name, True, p)
        except Exception:
            pass
        for extra, tag in (([], ''), (['-define', 'icon:auto-resize=256,48,32,16'], '-auto'),
                           (['-type', 'Palette'], '-palette'), (['-alpha', 'off'], '-noalpha'),
                           (['-type', 'Bilevel'], '-bilevel')):
            p = os.path.join(d, 'im%s-%s.ico' % (tag, name))
            add('imagemagick', 'ico' + tag + ' ' + name, im([src] + extra, 'ico:' + p), p)
        p = os.path.join(d, 'im-%s.cur' % name)
        add('imagemagick', 'cur ' + name, im([src], 'cur:' + p), p, 'cur')
        for depth in ('16', '24', '32'):
            p = os.path.join(d, 'pixbuf-d%s-%s.ico' % (depth, name))
            r = run(['/usr/bin/python3', '-c', PIXBUF_SAVE, src, p, 'ico', 'depth=' + depth])
            add('gdk-pixbuf', 'depth ' + depth + ' ' + name, r.returncode == 0, p)
        p = os.path.join(d, 'pixbuf-%s.cur' % name)
        r = run(['/usr/bin/python3', '-c', PIXBUF_SAVE, src, p, 'ico', 'x_hot=3', 'y_hot=5'])
        add('gdk-pixbuf', 'cursor hot spot ' + name, r.returncode == 0, p, 'cur')
        p = os.path.join(d, 'qt-%s.ico' % name)
        r = run([qt['qtsave'], src, p, 'ICO'], env=dict(os.environ, QT_QPA_PLATFORM='offscreen'))
        add('qt', name, r.returncode == 0, p)
    # netpbm's icons: 32-bit DIB entries with an AND mask, PNG from a size on
    for name, extra in (('rgba-48x48', []), ('rgba-32x32', ['-pngthreshold=1'])):
        pam = os.path.join(d, 'src-np-%s.pam' % name)
        p = os.path.join(d, 'netpbm-%s%s.ico' % (name, '-png' if extra else ''))
        ok = run(['/bin/sh', '-c', 'pngtopam -alphapam "$1" > "$2"', 'sh', s[name], pam]
                 ).returncode == 0
        if ok:
            with open(p, 'wb') as f:
                ok = subprocess.run(['pamtowinicon'] + extra + [pam], stdout=f,
                                    stderr=subprocess.DEVNULL).returncode == 0
        add('netpbm', 'pamtowinicon ' + ' '.join(extra) + ' ' + name, ok, p)
    # entries that older writers make: 32 bits whose alpha bytes are all 0 (the AND mask gives
    # the shape), and 24 bits with a mask
    rgb = Image.open(s['rgb-37x23']).convert('RGB')
    w, h = rgb.size
    px = rgb.load()
    for bits in (32, 24):
        stride = (w * bits + 31) // 32 * 4
        xor = bytearray()
        for y in reversed(range(h)):
            r_ = bytearray()
            for x in range(w):
                r, g, b = px[x, y]
                r_ += bytes((b, g, r) + ((0,) if bits == 32 else ()))
            xor += r_ + bytes(stride - len(r_))
        mstride = (w + 31) // 32 * 4
        mask = bytearray()
        for y in reversed(range(h)):
            m = bytearray(mstride)
            for x in range(w):
                if (x - w // 2) ** 2 + (y - h // 2) ** 2 > (h // 2) ** 2:  # outside a circle
                    m[x // 8] |= 0x80 >> (x % 8)
            mask += m
        dib = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, bits, 0, 0, 0, 0, 0, 0) + xor + mask
        head = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', w, h, 0, 0, 1, bits,
                                                         len(dib), 22)
        p = os.path.join(d, 'hand-ico-%d-mask.ico' % bits)
        with open(p, 'wb') as f:
            f.write(head + dib)
        add('hand', '%d bits%s, AND mask' % (bits, ', alpha all 0' if bits == 32 else ''), True, p)
    return made


def make_jpegs(s, d):
    made = []

    def add(writer, variant, ok, path):
        if ok and os.path.exists(path) and os.path.getsize(path) > 0:
            made.append((writer, 'jpeg', variant, path))

    def sh(cmd, out, stdin=None):
        with open(out, 'wb') as f:
            r = subprocess.run(cmd, stdout=f, stderr=subprocess.PIPE, input=stdin, timeout=120)
        return r.returncode == 0

    big = os.path.join(d, 'src-640x427.ppm')
    im(['-size', '640x427', 'plasma:fractal', '-seed', '7'], big) or im(
        ['-size', '640x427', 'gradient:red-blue'], big)
    small = {}
    for name in ('rgb-37x23', 'rgb-1x1', 'rgb-1x57', 'rgb-331x5', 'gray-31x17'):
        p = os.path.join(d, 'src-%s.ppm' % name)
        Image.open(s[name]).convert('L' if name.startswith('gray') else 'RGB').save(
            p.replace('.ppm', '.pgm' if name.startswith('gray') else '.ppm'))
        small[name] = p.replace('.ppm', '.pgm') if name.startswith('gray') else p
    wide = os.path.join(d, 'src-65500x8.ppm')
    with open(wide, 'wb') as f:
        f.write(b'P6 65500 8 255\n' + bytes(
            v for y in range(8) for x in range(65500) for v in (x % 256, (x >> 8) % 256, y * 32)))
    srcs = dict(small, photo=big, wide=wide)
    cj = {'baseline': [], 'progressive': ['-progressive'], 'optimise': ['-optimize'],
          'arithmetic': ['-arithmetic'], 'restart-1row': ['-restart', '1'],
          'restart-3blocks': ['-restart', '3B'], 'q100': ['-quality', '100'],
          '444': ['-sample', '1x1'], '422': ['-sample', '2x1'], '420': ['-sample', '2x2'],
          '440': ['-sample', '1x2'], '411': ['-sample', '4x1'], 'gray': ['-grayscale'],
          'progressive-arith': ['-progressive', '-arithmetic'], 'dct-float': ['-dct', 'float'],
          'smooth': ['-smooth', '30'], 'rgb-adobe': ['-rgb'],
          'progressive-restart': ['-progressive', '-restart', '1'],
          'mixed-2x2-2x1-1x1': ['-sample', '2x2,2x1,1x1'], '410': ['-sample', '4x2'],
          'q1': ['-quality', '1'], 'baseline-q25-force': ['-quality', '25', '-baseline']}
    for sname, src in srcs.items():
        for v, args in cj.items():
            if sname == 'wide' and v not in ('baseline', 'progressive', 'restart-1row', '411'):
                continue
            p = os.path.join(d, 'cjpeg-%s-%s.jpg' % (v, sname))
            add('cjpeg', v + ' ' + sname, sh(['cjpeg'] + args + [src], p), p)
    base = os.path.join(d, 'cjpeg-baseline-photo.jpg')
    for v, args in {'progressive': ['-progressive'], 'arithmetic': ['-arithmetic'],
                    'restart-2rows': ['-restart', '2'], 'optimise': ['-optimize'],
                    'gray': ['-grayscale'], 'crop-odd': ['-crop', '101x77+13+9'],
                    'rotate90': ['-rotate', '90'], 'flip-h': ['-flip', 'horizontal', '-trim']}.items():
        p = os.path.join(d, 'jpegtran-%s.jpg' % v)
        add('jpegtran', v, sh(['jpegtran', '-copy', 'all'] + args + [base], p), p)
    # ImageMagick: CMYK (Adobe marker, inverted), sampling, progressive, gray
    for v, args in {'cmyk': ['-colorspace', 'CMYK'], 'cmyk-progressive': ['-colorspace', 'CMYK',
                                                                          '-interlace', 'JPEG'],
                    '444': ['-sampling-factor', '1x1'], '420': ['-sampling-factor', '2x2'],
                    '422': ['-sampling-factor', '2x1'], 'progressive': ['-interlace', 'JPEG'],
                    'gray': ['-colorspace', 'Gray'], 'q5': ['-quality', '5'],
                    'restart': ['-define', 'jpeg:restart-interval=1']}.items():
        for sname in ('photo', 'rgb-37x23'):
            p = os.path.join(d, 'im-%s-%s.jpg' % (v, sname))
            add('imagemagick', v + ' ' + sname, im([srcs[sname]] + args, 'jpg:' + p), p)
    for v, args in {'cmyk': ['-colorspace', 'CMYK'], '444': ['-sampling-factor', '1x1'],
                    'progressive': ['-interlace', 'Line']}.items():
        p = os.path.join(d, 'gm-%s.jpg' % v)
        add('graphicsmagick', v, gm([big] + args, 'jpg:' + p), p)
    # Pillow
    photo = Image.open(big)
    for v, kw in {'sub0': dict(subsampling=0), 'sub1': dict(subsampling=1),
                  'sub2': dict(subsampling=2), 'progressive': dict(progressive=True),
                  'optimise': dict(optimize=True), 'cmyk': None, 'gray': None,
                  'exif': dict(exif=b'Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0'),
                  'icc': dict(icc_profile=b'\0' * 128 + b'\0\0\0\0')}.items():
        p = os.path.join(d, 'pil-%s.jpg' % v)
        try:
            if v == 'cmyk':
                photo.convert('CMYK').save(p)
            elif v == 'gray':
                photo.convert('L').save(p)
            else:
                photo.save(p, quality=85, **kw)
            add('pillow', v, True, p)
        except Exception:
            pass
    for v, args in {'default': [], 'restart': ['-restart=2'], 'progressive': ['-progressive'],
                    'comment-exif-density': ['-comment=netpbm', '-density=72x72dpi'],
                    'gray': ['-grayscale'], 'arith-opt': ['-optimize']}.items():
        p = os.path.join(d, 'netpbm-%s.jpg' % v)
        add('netpbm', 'ppmtojpeg ' + v, sh(['ppmtojpeg'] + args + [big], p), p)
    for fmt in ('yuvj420p', 'yuvj422p', 'yuvj444p', 'yuv420p'):
        for sname in ('photo', 'rgb-37x23'):
            src = big if sname == 'photo' else s[sname]
            p = os.path.join(d, 'ffmpeg-%s-%s.jpg' % (fmt, sname))
            r = run(['ffmpeg', '-loglevel', 'error', '-y', '-i', src, '-pix_fmt', fmt,
                     '-strict', '-1', '-q:v', '3', p])
            add('ffmpeg', fmt + ' ' + sname, r.returncode == 0, p)
    p = os.path.join(d, 'pixbuf-q75.jpg')
    r = run(['/usr/bin/python3', '-c', PIXBUF_SAVE, s['rgb-64x48'], p, 'jpeg', 'quality=75'])
    add('gdk-pixbuf', 'quality 75', r.returncode == 0, p)
    # a "camera" file: EXIF with a thumbnail, restart markers, 4:2:2, XMP and an ICC profile
    cam = os.path.join(d, 'camera.jpg')
    thumb = os.path.join(d, 'thumb.jpg')
    sh(['cjpeg', '-sample', '2x1', '-restart', '1', '-quality', '92', big], cam)
    sh(['cjpeg', '-quality', '70', small['rgb-37x23']], thumb)
    icc = ICC
    args = ['exiftool', '-q', '-overwrite_original', '-Make=Peer', '-Model=Sweep',
            '-Orientation=6', '-n', '-ThumbnailImage<=' + thumb, '-XMP:Title=sweep',
            '-Comment=a camera of the sweep']
    if os.path.exists(icc):
        args.append('-ICC_Profile<=' + icc)
    ok = run(args + [cam]).returncode == 0
    add('exiftool', 'camera: EXIF thumbnail, XMP, ICC, restarts, 4:2:2', ok, cam)
    # damaged the way files are damaged: cut, trailing junk, bytes before a marker
    with open(base, 'rb') as f:
        good = f.read()
    for v, data in {'cut-50': good[:len(good) // 2], 'cut-5': good[:len(good) // 20],
                    'cut-before-eoi': good[:-2],
                    'trailing-junk': good + b'\x00junk' * 100,
                    'trailing-zeros': good + bytes(4096),
                    'leading-zeros': bytes(16) + good}.items():
        p = os.path.join(d, 'damaged-%s.jpg' % v)
        with open(p, 'wb') as f:
            f.write(data)
        add('cut', v, True, p)
    sos = good.index(b'\xff\xda')
    for v, data in {'junk-before-sos': good[:sos] + b'\x00\x11\x22' + good[sos:],
                    'junk-before-eoi': good[:-2] + b'\x12\x34' + good[-2:]}.items():
        p = os.path.join(d, 'damaged-%s.jpg' % v)
        with open(p, 'wb') as f:
            f.write(data)
        add('cut', v, True, p)
    return made


def djpeg_bmp(path, work, eight_bit=False):
    out = os.path.join(work, 'dj-out.bmp')
    # gray data always decodes to 236 levels (the picture's gray output), as djpeg's -colors 236
    extra = ['-grayscale', '-colors', '236'] if eight_bit else []
    r = run(['djpeg', '-bmp'] + extra + ['-outfile', out, path])
    if not os.path.exists(out) or r.returncode == 1:
        return r.returncode, None
    with open(out, 'rb') as f:
        data = f.read()
    os.remove(out)
    return r.returncode, data


def judge(exe, peers, writer, kind, variant, path, work):
    code, msg, out = picconv(exe, path, work)
    if kind == 'jpeg' and out is not None and code == 2:
        msg = msg or 'warned'
    cut = kind.endswith('-cut')
    kind = kind.replace('-cut', '')
    dec = peers.decode(path, 'ico' if kind in ('ico', 'cur') else kind)
    if cut and out is not None:
        # The peers mostly refuse these or blacken the row the cut falls in; what counts is the
        # rows-missing warning and exit 2.
        outcome = 'shown, warned' if code == 2 and 'ends early' in msg else 'shown, no warning'
        opened = sorted(k for k, v in dec.items() if v)
        return outcome, code, msg, opened, sorted(k for k, v in dec.items() if not v)
    opened = sorted(k for k, v in dec.items() if v)
    refused = sorted(k for k, v in dec.items() if not v)
    if kind == 'jpeg':
        dcode, dj = djpeg_bmp(path, work, out is not None and out[28] == 8)
        if dj is not None:
            opened.append('djpeg')
        else:
            refused.append('djpeg')
    if out is None:
        return ('refused' if not refused else 'refused-ok'), code, msg, opened, refused
    if kind == 'jpeg':
        if dj is None:
            return 'opened (djpeg refuses)', code, msg, opened, refused
        # djpeg leaves the header's image-size field 0; ours fills it
        same = len(out) == len(dj) and out[:34] == dj[:34] and out[38:] == dj[38:]
        return ('same' if same else 'differs'), code, msg, opened, refused
    w, h, px, alpha = parse_bmp(out)
    # The peers read a BMP's fourth byte each its own way (ignored, alpha, alpha only with a
    # V4/V5 mask): colour only for BMP files; icons' alpha is their format's.
    alpha = alpha and kind != 'bmp'
    tol = 2 if small_channels(path) else 0
    votes = collections.Counter()
    agree = []
    for name, frames in dec.items():
        if not frames:
            continue
        cands = [f for f in frames if f[0] == w and f[1] == h]
        if any(close(px, f[2], tol, alpha) for f in cands):
            agree.append(name)
    if len(agree) * 2 > len(opened) or (agree and len(agree) >= len(opened) - 1):
        return 'same', code, msg, agree, [n for n in opened if n not in agree]
    # do the peers agree among themselves?
    firsts = {n: v[-1] for n, v in dec.items() if v}
    groups = collections.Counter()
    for n, f in firsts.items():
        for m, g in firsts.items():
            if n < m and f[:2] == g[:2] and close(f[2], g[2], tol, True):
                groups[n] += 1
    if agree:
        return ('differs (agree: %s)' % ','.join(agree), code, msg, opened,
                refused)
    return ('differs' if groups else 'no-consensus'), code, msg, opened, refused


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--picconv', default=os.path.join(ROOT, 'build', 'picconv', 'picconv'))
    ap.add_argument('--keep', help='write the files here and keep them')
    ap.add_argument('-k', dest='only', help='only files whose name contains this')
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix='peer-sweep-')
    os.makedirs(work, exist_ok=True)
    files = os.path.join(work, 'files')
    os.makedirs(files, exist_ok=True)
    qt = build_qt(work)
    s = source_pictures(work)
    made = make_bmps(s, files, qt) + make_icons(s, files, qt) + make_jpegs(s, files)
    made += cut_copies(made, files)
    peers = Peers(qt['qtdump'])
    table = collections.defaultdict(collections.Counter)
    bad = []
    for writer, kind, variant, path in made:
        if a.only and a.only not in os.path.basename(path):
            continue
        outcome, code, msg, yes, no = judge(a.picconv, peers, writer, kind, variant, path, work)
        table[(writer, kind)][outcome] += 1
        line = '%-14s %-5s %-22s exit %d  %s' % (writer, kind, outcome, code,
                                                 os.path.relpath(path, work))
        if outcome not in ('same', 'shown, warned'):
            line += '\n    peers opened: %s; refused: %s; picconv: %s' % (
                ','.join(yes) or '-', ','.join(no) or '-', msg or '-')
            bad.append(line)
        print(line, flush=True)
    print('\nwriter         kind  outcomes')
    for (writer, kind), c in sorted(table.items()):
        print('%-14s %-5s %s' % (writer, kind, ', '.join('%s %d' % kv for kv in sorted(c.items()))))
    if bad:
        print('\nnot the same:\n' + '\n'.join(bad))
    if not a.keep:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
