"""Reading the PNG files that the examples write, checking their structure on the way."""

import struct
import zlib
from pathlib import Path


def png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    """The (type, payload) chunks of a PNG file, checking the signature and every CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    chunks, pos = [], 8
    while pos < len(data):
        assert pos + 12 <= len(data), "truncated chunk"
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        payload = data[pos + 8:pos + 8 + length]
        assert len(payload) == length, f"truncated {kind!r} chunk"
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + payload), f"bad CRC in {kind!r}"
        chunks.append((kind, payload))
        pos += 12 + length
    return chunks


def png_size(path: Path) -> tuple[int, int]:
    """Width and height from the IHDR chunk of a structurally valid PNG."""
    chunks = png_chunks(path.read_bytes())
    kinds = [kind for kind, _ in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and b"IDAT" in kinds, kinds
    ihdr = chunks[0][1]
    assert len(ihdr) == 13
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", ihdr)
    assert depth == 8 and colour in (2, 6)  # 8-bit RGB or RGBA
    assert (compression, filtering, interlace) == (0, 0, 0)
    # The image data must inflate to exactly one filter byte plus the pixels per row.
    pixels = zlib.decompress(b"".join(p for k, p in chunks if k == b"IDAT"))
    assert len(pixels) == height * (1 + width * (3 if colour == 2 else 4))
    return width, height


def png_text(path: Path) -> dict[str, str]:
    """The tEXt entries of a PNG file (keyword -> text, Latin-1 as the format has them)."""
    entries = {}
    for kind, payload in png_chunks(path.read_bytes()):
        if kind == b"tEXt":
            keyword, _, text = payload.partition(b"\0")
            entries[keyword.decode("latin-1")] = text.decode("latin-1")
    return entries
