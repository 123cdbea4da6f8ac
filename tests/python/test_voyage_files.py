"""Forecasts read from files: GRIB2 through cfgrib, NetCDF through netCDF4 and h5netcdf.

Each test writes its own small synthetic files (GRIB2 message by message with
ecCodes from its GRIB2 sample, NetCDF with xarray's writers): the wind, the
waves and the current apart, each on a grid and times of its own, laid out
as those products are (a global wind from 0 to 360 degrees east with its
latitudes descending, a regional wave model across the Greenwich meridian
with NaN over land, an hourly current). The files are read back as a user
reads them and sailed through Forecast.from_xarray; the same voyages through
a Forecast made from the arrays in memory, with the grids as written, must
give the same bits. The arrays in memory are the values written where the
packing is exact, and ecCodes' own decoding of each message where it is not.
"""

from __future__ import annotations

import dataclasses
import datetime
import doctest
import re
from pathlib import Path

import pytest

np = pytest.importorskip("numpy", reason="the voyage module needs numpy (it comes with the test extra)")
xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")

import hullvex_voyage as hv  # noqa: E402
from hullvex_voyage import Forecast  # noqa: E402

SHIP = (50000.0, 200.0, 32.0, 12.0)
T0 = np.datetime64("2026-03-01T00", "h")
# Across the Greenwich meridian, inside every group's grid.
ROUTE = [(49.0, -9.0), (51.0, -2.0), (52.5, 7.0)]
DEPARTURES = (T0 + np.array([0, 5, 11], dtype="timedelta64[h]"))[:, None]
SPEEDS = np.array([10.0, 14.0])
GROUP_FIELDS = {"wind": ("u10", "v10"), "waves": ("swh", "mwd"), "current": ("uo", "vo")}
SHORT_NAMES = {"u10": "10u", "v10": "10v", "swh": "swh", "mwd": "mwd"}
STANDARD_NAMES = {"u10": "eastward_wind", "v10": "northward_wind", "swh": "sea_surface_wave_significant_height",
                  "mwd": "sea_surface_wave_from_direction", "uo": "eastward_sea_water_velocity",
                  "vo": "northward_sea_water_velocity"}
GRIB_MISSING = 9999.0


class Group:
    """One group of a forecast as arrays: times, the axes as the file holds them,
    and its two fields shaped (members..., time, latitude, longitude), float32."""

    def __init__(self, kind, hours, latitude, longitude, rng, members=(), land=False):
        self.kind = kind
        self.time = T0 + np.asarray(hours, dtype="timedelta64[h]")
        self.latitude = np.asarray(latitude, dtype=np.float64)
        self.longitude = np.asarray(longitude, dtype=np.float64)
        shape = (*members, self.time.size, self.latitude.size, self.longitude.size)
        if kind == "wind":
            first, second = rng.normal(0.0, 9.0, shape), rng.normal(0.0, 9.0, shape)
        elif kind == "waves":
            # Eighths of a metre and whole degrees: exact in every packing used here.
            first, second = np.round(rng.gamma(2.0, 1.2, shape) * 8) / 8, np.round(rng.uniform(0, 359, shape))
        else:
            first, second = rng.normal(0.0, 0.5, shape), rng.normal(0.0, 0.5, shape)
        if land:
            # A stretch of coast off the route, and an island at 52 N 4 E beside it.
            first[..., :2, -3:] = second[..., :2, -3:] = np.nan
            first[..., 4, 12] = second[..., 4, 12] = np.nan
        self.fields = (first.astype(np.float32), second.astype(np.float32))
        self.members = members

    @property
    def names(self):
        return GROUP_FIELDS[self.kind]

    def arrays(self, fields=None):
        return (self.time, self.latitude, self.longitude, *(fields or self.fields))


def wind_group(rng, members=()):
    # Global, 5 degrees, 0 .. 355 east, latitudes descending, 6-hourly.
    return Group("wind", range(0, 97, 6), np.arange(75.0, 24.0, -2.5), np.arange(0.0, 360.0, 5.0), rng, members)


def waves_group(rng, longitude=np.arange(-20.0, 20.5, 2.0)):
    # Regional, 2 degrees, across the Greenwich meridian, latitudes descending, 12-hourly.
    return Group("waves", range(0, 97, 12), np.arange(60.0, 39.0, -2.0), longitude, rng, land=True)


def current_group(rng):
    # Hourly, 1 degree, latitudes ascending, longitudes -15 .. 15.
    return Group("current", range(0, 97), np.arange(44.0, 57.0), np.arange(-15.0, 16.0), rng)


# ------------------------------------------------------------ writing the files

def grib_writer():
    """ecCodes, where cfgrib reads GRIB with it."""
    pytest.importorskip("cfgrib", reason="cfgrib is not installed (it comes with the forecast-files extra)")
    return pytest.importorskip("eccodes", reason="ecCodes is not installed (it comes with the forecast-files extra)")


def netcdf_engine(engine):
    module = {"netcdf4": "netCDF4", "h5netcdf": "h5netcdf"}[engine]
    pytest.importorskip(module, reason=f"{module} is not installed (it comes with the forecast-files extra)")
    if engine == "h5netcdf":
        pytest.importorskip("h5py", reason="h5netcdf writes through h5py, which is not installed")
    return engine


def write_grib(eccodes, path, group, packing="grid_ieee", analyses=(T0,)):
    """`group` as GRIB2 messages, one per analysis, member, step and field, the
    longitudes written from 0 to 360 east as GRIB2 has them; returns the fields
    as ecCodes decodes them from the messages written, as float32."""
    decoded = {name: np.empty_like(field) for name, field in zip(group.names, group.fields)}
    lat, lon = group.latitude, group.longitude % 360.0
    with open(path, "wb") as out:
        for analysis in analyses:
            when = analysis.astype(datetime.datetime)
            for name, field in zip(group.names, group.fields):
                for index in np.ndindex(field.shape[:-2]):
                    values = field[index].astype(np.float64)
                    handle = eccodes.codes_grib_new_from_samples("regular_ll_sfc_grib2")
                    try:
                        keys = {"dataDate": int(when.strftime("%Y%m%d")), "dataTime": when.hour * 100}
                        if group.members:
                            keys |= {"productDefinitionTemplateNumber": 1, "typeOfEnsembleForecast": 3,
                                     "numberOfForecastsInEnsemble": group.members[0],
                                     "perturbationNumber": index[0]}
                        keys |= {"shortName": SHORT_NAMES[name],
                                 "step": int((group.time[index[-1]] - T0) / np.timedelta64(1, "h")),
                                 "Ni": lon.size, "Nj": lat.size, "jScansPositively": 0,
                                 "latitudeOfFirstGridPointInDegrees": lat[0],
                                 "latitudeOfLastGridPointInDegrees": lat[-1],
                                 "longitudeOfFirstGridPointInDegrees": lon[0],
                                 "longitudeOfLastGridPointInDegrees": lon[-1],
                                 "iDirectionIncrementInDegrees": abs(lon[1] - lon[0]),
                                 "jDirectionIncrementInDegrees": abs(lat[1] - lat[0]),
                                 "packingType": packing}
                        if packing == "grid_ieee":
                            keys["precision"] = 1   # 32-bit: the float32 fields exactly
                        if np.isnan(values).any():
                            keys |= {"bitmapPresent": 1, "missingValue": GRIB_MISSING}
                            values = np.where(np.isnan(values), GRIB_MISSING, values)
                        for key, value in keys.items():
                            eccodes.codes_set(handle, key, value)
                        eccodes.codes_set_values(handle, values.ravel())
                        back = eccodes.codes_get_values(handle).reshape(values.shape)
                        decoded[name][index] = np.where(back == GRIB_MISSING, np.nan, back)
                        eccodes.codes_write(handle, out)
                    finally:
                        eccodes.codes_release(handle)
    return tuple(decoded.values())


def write_netcdf(path, group, engine, encoding=None, names=None):
    """`group` as a NetCDF file: each field with its CF standard name, NaN as
    the fill value, the times as hours since the first."""
    dims = ("time", *(names or ("latitude", "longitude")))
    variables = {name: (dims, field, {"standard_name": STANDARD_NAMES[name]})
                 for name, field in zip(group.names, group.fields)}
    dataset = xr.Dataset(variables, coords={"time": group.time, dims[1]: group.latitude, dims[2]: group.longitude})
    dataset.to_netcdf(path, engine=engine, encoding=encoding)


def open_grib(path, chunks=None):
    # No index file beside the GRIB file: the reader keeps its index in memory.
    return xr.open_dataset(path, engine="cfgrib", backend_kwargs={"indexpath": ""}, chunks=chunks)


# ------------------------------------------------------------ same bits as in memory

def sail_both(from_file, in_memory):
    got = hv.sail(from_file, SHIP, ROUTE, DEPARTURES, SPEEDS, samples=True)
    want = hv.sail(in_memory, SHIP, ROUTE, DEPARTURES, SPEEDS, samples=True)
    return got, want


def assert_same_voyages(got, want):
    assert (got.status == hv.Status.ARRIVED).all(), got.status
    for name in ("arrival", "hours", "distance_nm", "mean_change", "max_wave_height", "max_wind_scale", "status"):
        a, b = getattr(got, name), getattr(want, name)
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), name
    # From a Dataset, the samples are Samples as from arrays, of the same arrays.
    assert type(got.samples) is hv.Samples
    for field in dataclasses.fields(hv.Samples):
        a, b = getattr(got.samples, field.name), getattr(want.samples, field.name)
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), field.name


def dask_chunks(dim, chunked):
    """Four steps or times a chunk where `chunked`, else None (read into numpy)."""
    if not chunked:
        return None
    pytest.importorskip("dask", reason="Dask is not installed (it comes with the test extra)")
    return {dim: 4}


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize("packing, members", [("grid_ieee", ()), ("grid_simple", (2,))],
                         ids=["exact, one run", "packed, an ensemble"])
def test_grib_files_sail_as_their_arrays(tmp_path, packing, members, chunked):
    eccodes, engine = grib_writer(), netcdf_engine("netcdf4")
    rng = np.random.default_rng(20)
    wind, current = wind_group(rng, members), current_group(rng)
    # Written as 340 .. 360, 0 .. 20 east, read as -20 .. 20.
    waves = waves_group(rng)
    decoded = {"wind": write_grib(eccodes, tmp_path / "wind.grib2", wind, packing),
               "waves": write_grib(eccodes, tmp_path / "waves.grib2", waves, packing)}
    write_netcdf(tmp_path / "current.nc", current, engine, names=("lat", "lon"))
    if packing == "grid_ieee":
        for group in (wind, waves):
            for a, b in zip(decoded[group.kind], group.fields):
                assert np.array_equal(a, b, equal_nan=True)

    step_chunks = dask_chunks("step", chunked)
    with (open_grib(tmp_path / "wind.grib2", step_chunks) as wind_file,
          open_grib(tmp_path / "waves.grib2", step_chunks) as waves_file,
          xr.open_dataset(tmp_path / "current.nc", engine=engine, chunks=dask_chunks("time", chunked))
          as current_file):
        # As the GRIB reader gives them: steps after an analysis time with
        # valid_time beside them, float32, and a scalar level.
        assert wind_file.u10.dtype == np.float32 and wind_file.valid_time.dims == ("step",)
        assert "heightAboveGround" in wind_file.coords and wind_file.latitude[0] > wind_file.latitude[-1]
        assert wind_file.longitude.values.tolist() == wind.longitude.tolist()
        assert waves_file.longitude.values.tolist() == waves.longitude.tolist()
        from_file = Forecast.from_xarray(wind=wind_file, waves=waves_file, current=current_file)
        assert from_file.members == members and from_file._xarray.dask == chunked
        in_memory = Forecast.from_groups(wind=wind.arrays(decoded["wind"]), waves=waves.arrays(decoded["waves"]),
                                         current=current.arrays())
        got, want = sail_both(from_file, in_memory)
    assert_same_voyages(got, want)
    assert got.hours.shape == (3, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["current.nc", "waves.grib2", "wind.grib2"]


# The waves as a product scales them into 16-bit integers: eighths of a
# metre and whole degrees decode exactly.
SCALED = {"swh": {"dtype": "int16", "scale_factor": 0.125, "_FillValue": -32767},
          "mwd": {"dtype": "int16", "scale_factor": 1.0, "_FillValue": -32767}}


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize("engine", ["netcdf4", "h5netcdf"])
def test_netcdf_files_sail_as_their_arrays(tmp_path, engine, chunked):
    netcdf_engine(engine)
    rng = np.random.default_rng(21)
    # The wind laid out as a GRIB product converted to NetCDF keeps it (0 ..
    # 360 east, latitudes descending); the waves written 340 .. 358, 0 .. 20 east.
    wind, current = wind_group(rng), current_group(rng)
    waves = waves_group(rng, longitude=np.arange(-20.0, 20.5, 2.0) % 360.0)
    write_netcdf(tmp_path / "wind.nc", wind, engine)
    write_netcdf(tmp_path / "waves.nc", waves, engine, encoding=SCALED, names=("lat", "lon"))
    write_netcdf(tmp_path / "current.nc", current, engine, names=("lat", "lon"))
    opened = [xr.open_dataset(tmp_path / f"{kind}.nc", engine=engine, chunks=dask_chunks("time", chunked))
              for kind in ("wind", "waves", "current")]
    try:
        files = dict(zip(("wind", "waves", "current"), opened))
        assert files["waves"].swh.encoding["dtype"] == np.int16
        from_file = Forecast.from_xarray(**files)
        assert from_file._xarray.dask == chunked
        # The scaled waves decode to float64 or float32 (as the reader chooses):
        # the same values, so the in-memory forecast holds them in that type.
        wave_type = files["waves"].swh.dtype
        in_memory = Forecast.from_groups(wind=wind.arrays(), waves=waves.arrays([f.astype(wave_type)
                                                                                for f in waves.fields]),
                                         current=current.arrays())
        got, want = sail_both(from_file, in_memory)
    finally:
        for dataset in opened:
            dataset.close()
    assert_same_voyages(got, want)


# ------------------------------------------------------------ what a file lacks

def grib_without_mwd(tmp_path, rng):
    eccodes = grib_writer()
    waves = waves_group(rng)
    waves.fields = waves.fields[:1]
    write_grib(eccodes, tmp_path / "waves.grib2", waves)
    return {"waves": open_grib(tmp_path / "waves.grib2")}


def grib_of_two_runs(tmp_path, rng):
    eccodes = grib_writer()
    write_grib(eccodes, tmp_path / "wind.grib2", wind_group(rng), analyses=(T0, T0 + np.timedelta64(12, "h")))
    return {"wind": open_grib(tmp_path / "wind.grib2")}


def grib_of_one_step(tmp_path, rng):
    eccodes = grib_writer()
    wind = wind_group(rng)
    wind.time, wind.fields = wind.time[:1], tuple(f[:1] for f in wind.fields)
    write_grib(eccodes, tmp_path / "wind.grib2", wind)
    return {"wind": open_grib(tmp_path / "wind.grib2")}


def netcdf_times_not_decoded(tmp_path, rng):
    engine = netcdf_engine("netcdf4")
    write_netcdf(tmp_path / "wind.nc", wind_group(rng), engine)
    return {"wind": xr.open_dataset(tmp_path / "wind.nc", engine=engine, decode_times=False)}


def netcdf_wind_for_waves(tmp_path, rng):
    engine = netcdf_engine("netcdf4")
    write_netcdf(tmp_path / "wind.nc", wind_group(rng), engine)
    return {"waves": xr.open_dataset(tmp_path / "wind.nc", engine=engine)}


REFUSED = {
    "a field missing": (grib_without_mwd, r"no wave_direction in the waves dataset: looked for a variable named "
                                          r"'mwd' or with the standard_name 'sea_surface_wave_from_direction'; "
                                          r"it holds: swh\. Name it"),
    "the wind file given as the waves": (netcdf_wind_for_waves, r"no wave_height in the waves dataset: .*it holds: "
                                                                r"u10 \(eastward_wind\), v10 \(northward_wind\)"),
    "two runs in one file": (grib_of_two_runs, r"the times of wind_u \(u10\) run along more than one dimension"),
    "one step": (grib_of_one_step, r"the time of wind_u \(u10\), time, does not run along .* two times or more"),
    "times not decoded": (netcdf_times_not_decoded, r"the time of wind_u \(u10\), time, is int64, not datetime64 "
                                                    r"\(decode the file's times"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_what_a_file_lacks_is_named(tmp_path, case):
    make, message = REFUSED[case]
    rng = np.random.default_rng(22)
    given = make(tmp_path, rng)
    groups = {"wind": wind_group(rng), "waves": waves_group(rng)}
    arguments = {kind: xr.Dataset({name: (("time", "latitude", "longitude"), field)
                                   for name, field in zip(group.names, group.fields)},
                                  coords={"time": group.time, "latitude": group.latitude,
                                          "longitude": group.longitude})
                 for kind, group in groups.items()} | given
    try:
        with pytest.raises(ValueError, match=message):
            Forecast.from_xarray(**arguments)
    finally:
        for dataset in given.values():
            dataset.close()


# ------------------------------------------------------------ an ocean product's layout

def ocean_dataset(group, depths=(0.494,)):
    """`group` as an ocean product writes its current: over time, a depth of
    the given levels (CF's positive and axis marks) and the grid, the
    coordinates in float32."""
    dims = ("time", "depth", "latitude", "longitude")
    variables = {name: (dims, np.repeat(field[:, None], len(depths), axis=1),
                        {"standard_name": STANDARD_NAMES[name]})
                 for name, field in zip(group.names, group.fields)}
    depth = ("depth", np.array(depths, np.float32), {"positive": "down", "axis": "Z", "units": "m"})
    return xr.Dataset(variables, coords={"time": group.time, "depth": depth,
                                         "latitude": group.latitude.astype(np.float32),
                                         "longitude": group.longitude.astype(np.float32)})


@pytest.mark.parametrize("engine", ["netcdf4", "h5netcdf"])
def test_an_ocean_products_float32_grid_and_one_depth(tmp_path, engine):
    # A 1/12-degree grid with its coordinates in float32 holds 48 + 1/12
    # only to about 1e-6 degrees, beyond the 1e-6 of a step that an axis is
    # held to; the surface current comes over a depth of one level. The
    # forecast is the one of the float64 grid of the same first and last
    # coordinates, and of the fields without the depth.
    netcdf_engine(engine)
    rng = np.random.default_rng(23)
    wind, waves = wind_group(rng), waves_group(rng)
    current = Group("current", range(0, 97, 24), np.arange(48 * 12, 54 * 12 + 1) / 12.0,
                    np.arange(-10 * 12, 8 * 12 + 1) / 12.0, rng)
    ocean_dataset(current).to_netcdf(tmp_path / "current.nc", engine=engine)
    grid = ("time", "latitude", "longitude")
    in_memory = {kind: xr.Dataset({name: (grid, field) for name, field in zip(group.names, group.fields)},
                                  coords={"time": group.time, "latitude": group.latitude,
                                          "longitude": group.longitude})
                 for kind, group in (("wind", wind), ("waves", waves))}
    with xr.open_dataset(tmp_path / "current.nc", engine=engine) as current_file:
        assert current_file.latitude.dtype == np.float32 and current_file.uo.dims[1] == "depth"
        assert float(current_file.latitude[1]) != 48.0 + 1.0 / 12.0
        from_file = Forecast.from_xarray(**in_memory, current=current_file)
        assert from_file.members == ()
        assert "73 latitudes from 48 by 0.0833333, 217 longitudes from -10 by 0.0833333>" in repr(from_file)
        got, want = sail_both(from_file, Forecast.from_groups(wind=wind.arrays(), waves=waves.arrays(),
                                                              current=current.arrays()))
    assert_same_voyages(got, want)
    # A coordinate out of place by more than float32's roundings is still
    # refused, by the Forecast's own check, naming it.
    moved = ocean_dataset(current).isel(depth=0)
    latitude = moved.latitude.values.copy()
    latitude[5] += np.float32(1.0 / 48.0)
    with pytest.raises(ValueError, match=r"current latitude\[5\] = .* is not evenly spaced"):
        Forecast.from_xarray(**in_memory, current=moved.assign_coords(latitude=latitude))


def test_several_depths_are_refused():
    rng = np.random.default_rng(24)
    wind, waves, current = wind_group(rng), waves_group(rng), current_group(rng)
    grid = ("time", "latitude", "longitude")
    datasets = {kind: xr.Dataset({name: (grid, field) for name, field in zip(group.names, group.fields)},
                                 coords={"time": group.time, "latitude": group.latitude,
                                         "longitude": group.longitude})
                for kind, group in (("wind", wind), ("waves", waves))}
    levels = ocean_dataset(current, depths=(0.494, 10.0, 50.0))
    with pytest.raises(ValueError, match=r"current_u \(uo\) has 3 levels along depth, a vertical coordinate: "
                                         r"choose one, e\.g\. dataset\.isel\(depth=0\)"):
        Forecast.from_xarray(**datasets, current=levels)
    got, want = sail_both(Forecast.from_xarray(**datasets, current=levels.isel(depth=0)),
                          Forecast.from_groups(wind=wind.arrays(), waves=waves.arrays(), current=current.arrays()))
    assert_same_voyages(got, want)


# ------------------------------------------------------------ the manual's GRIB example

def test_the_manuals_grib_example(tmp_path, monkeypatch):
    # The manual shows the GRIB files opened in a text block, which
    # test_docs.py does not run (it needs the files): here it runs on these.
    eccodes, engine = grib_writer(), netcdf_engine("netcdf4")
    pytest.importorskip("dask", reason="Dask is not installed (it comes with the test extra)")
    page = Path(__file__).resolve().parents[2] / "docs" / "hullvex_voyage.md"
    if not page.is_file():
        pytest.skip("the manual's pages are not here")
    section = page.read_text(encoding="utf-8").split("### Reading forecast files", 1)[-1].split("\n## ", 1)[0]
    block = re.search(r"^```text\n(>>> .*?)^```", section, re.DOTALL | re.MULTILINE)
    assert block is not None and "engine\": \"cfgrib\"" in block.group(1), "no GRIB example in the section"
    rng = np.random.default_rng(25)
    wind, waves, current = wind_group(rng), waves_group(rng), current_group(rng)
    decoded = {"wind": write_grib(eccodes, tmp_path / "wind.grib2", wind),
               "waves": write_grib(eccodes, tmp_path / "waves.grib2", waves)}
    write_netcdf(tmp_path / "current.nc", current, engine)
    monkeypatch.chdir(tmp_path)
    namespace = {"xr": xr, "hv": hv}
    try:
        for example in doctest.DocTestParser().get_examples(block.group(1)):
            exec(compile(example.source, "hullvex_voyage.md", "single"), namespace)
        got, want = sail_both(namespace["forecast"],
                              Forecast.from_groups(wind=wind.arrays(decoded["wind"]),
                                                   waves=waves.arrays(decoded["waves"]), current=current.arrays()))
    finally:
        for name in ("wind", "waves", "current"):
            if name in namespace:
                namespace[name].close()
    assert_same_voyages(got, want)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["current.nc", "waves.grib2", "wind.grib2"]
