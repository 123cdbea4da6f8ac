"""Forecasts from xarray Datasets, and the speed change over a forecast's grid.

The reading of Datasets is checked through what it hands Forecast.from_groups
(a stand-in class records it), the speed change element by element against
NavCalc. The parts that need the package's Forecast itself run where it is
built.
"""

import importlib
import importlib.util
import math
import pickle
import re
import struct
import sys
import types
import warnings
from pathlib import Path

import pytest

np = pytest.importorskip("numpy", reason="the voyage module needs numpy (it comes with the test extra)")
xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")
dask = pytest.importorskip("dask", reason="Dask is not installed (it comes with the test extra)")
import dask.array as da  # noqa: E402

import hullvex  # noqa: E402
import hullvex_grid  # noqa: E402

PACKAGE = Path(__file__).resolve().parents[2] / "src" / "voyage" / "hullvex_voyage"


def private(name):
    """The package's private module `name`: the installed one where the package is
    installed, else the checkout's file (the modules import nothing of the package)."""
    if importlib.util.find_spec("hullvex_voyage") is not None:
        return importlib.import_module(f"hullvex_voyage.{name}")
    qualified = f"_checkout_hullvex_voyage_{name}"
    if qualified not in sys.modules:
        spec = importlib.util.spec_from_file_location(qualified, PACKAGE / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[qualified] = module
        spec.loader.exec_module(module)
    return sys.modules[qualified]


_xarray = private("_xarray")
_speed_change = private("_speed_change")

VESSEL = (50000.0, 200.0, 32.0, 12.0)
NAN = float("nan")
T0 = np.datetime64("2026-03-01T00", "ns")
STEPS = np.array([0, 3, 6], dtype="timedelta64[h]").astype("timedelta64[ns]")


class Recorder:
    """A stand-in Forecast: from_groups records its arguments and keeps the groups
    as the speed change expects a Forecast to keep them."""

    @classmethod
    def from_groups(cls, wind, waves, current=None):
        forecast = cls()
        forecast.arguments = {"wind": wind, "waves": waves, "current": current}
        forecast._groups = tuple(types.SimpleNamespace(time=g[0], latitude=g[1], longitude=g[2], fields=tuple(g[3:]))
                                 for g in (wind, waves, current) if g is not None)
        return forecast


def bits(array):
    """The bits of a float64 array, with every NaN alike."""
    array = np.asarray(array, dtype=np.float64)
    return np.where(np.isnan(array), np.uint64(0x7FF8000000000000), array.view(np.uint64))


def grib_like(members=0, seed=1, chunks=None):
    """As a GRIB reader gives a forecast: steps after a scalar analysis time and
    valid_time beside them, latitudes descending, longitudes 0..360, and an
    ensemble's members first."""
    rng = np.random.default_rng(seed)
    lat = np.array([10.0, 5.0, 0.0, -5.0])
    lon = np.arange(0.0, 360.0, 90.0)
    lead = (members,) if members else ()
    dims = (("number",) if members else ()) + ("step", "latitude", "longitude")
    shape = lead + (STEPS.size, lat.size, lon.size)
    data = {"u10": rng.uniform(-20, 20, shape), "v10": rng.uniform(-20, 20, shape),
            "swh": rng.uniform(0, 8, shape), "mwd": rng.uniform(0, 360, shape)}
    coords = {"step": STEPS, "latitude": lat, "longitude": lon, "time": T0, "valid_time": ("step", T0 + STEPS),
              "heightAboveGround": 10.0}
    if members:
        coords["number"] = np.arange(members)
    ds = xr.Dataset({name: (dims, values) for name, values in data.items()}, coords=coords)
    return ds if chunks is None else ds.chunk(chunks)


def cf_like(seed=2, current=True):
    """As a NetCDF product gives it: CF standard names on variables named otherwise,
    lat and lon, a time axis, float32 fields and NaN over land."""
    rng = np.random.default_rng(seed)
    time = T0 + np.array([0, 1, 3], dtype="timedelta64[h]")
    lat = np.array([-2.0, -1.0, 0.0])
    lon = np.array([170.0, 180.0, -170.0, -160.0])
    shape = (time.size, lat.size, lon.size)

    def field(low, high, standard_name):
        values = rng.uniform(low, high, shape).astype(np.float32)
        values[:, 0, 0] = np.nan   # an island
        return (("time", "lat", "lon"), values, {"standard_name": standard_name})

    variables = {"wind_east": field(-15, 15, "eastward_wind"), "wind_north": field(-15, 15, "northward_wind"),
                 "VHM0": field(0, 6, "sea_surface_wave_significant_height"),
                 "VMDR": field(0, 360, "sea_surface_wave_from_direction")}
    if current:
        variables |= {"water_u": field(-1, 1, "eastward_sea_water_velocity"),
                      "water_v": field(-1, 1, "northward_sea_water_velocity")}
    return xr.Dataset(variables, coords={"time": time, "lat": lat, "lon": lon})


def expect_group(group, dataset, names, dims):
    """A group handed to from_groups: its axes, then its two fields as the dataset's
    variables put in the order (..., time, latitude, longitude), bit for bit."""
    time, lat, lon, first, second = group
    reference = dataset[names[0]].transpose(*dims)
    assert time.dtype.kind == "M"
    for got, name in ((first, names[0]), (second, names[1])):
        want = dataset[name].transpose(*dims)
        assert got.shape == want.shape and got.dtype == want.dtype
        assert np.array_equal(np.asarray(got), want.values, equal_nan=True)
    return time, lat, lon, reference


class TestReading:
    def test_grib_like_steps_after_an_analysis_time(self):
        ds = grib_like(members=2)
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        arguments = forecast.arguments
        assert arguments["current"] is None
        dims = ("number", "step", "latitude", "longitude")
        for group, names in (("wind", ("u10", "v10")), ("waves", ("swh", "mwd"))):
            time, lat, lon, _ = expect_group(arguments[group], ds, names, dims)
            assert time.tolist() == (T0 + STEPS).tolist()
            assert lat.tolist() == [10.0, 5.0, 0.0, -5.0] and lon.tolist() == [0.0, 90.0, 180.0, 270.0]
        # In place: the fields are the Dataset's own memory, not copies.
        assert np.shares_memory(arguments["wind"][3], ds.u10.values)
        labels = forecast._xarray
        assert labels.member_dims == ("number",) and list(labels.member_coords) == ["number"]
        assert labels.groups[0].dims == dims and not labels.dask
        assert labels.grid.dims == ("step", "latitude", "longitude")
        assert {"step", "valid_time", "time", "latitude", "longitude"} <= set(labels.grid.coords)
        assert "heightAboveGround" not in labels.groups[0].coords

    def test_time_plus_step_without_valid_time(self):
        ds = grib_like().drop_vars("valid_time")
        time = _xarray.forecast_from_xarray(Recorder, ds).arguments["wind"][0]
        assert time.tolist() == (T0 + STEPS).tolist()

    def test_a_time_axis_plus_a_scalar_step(self):
        # Analyses one after another, each at the same step.
        ds = grib_like().isel(step=0).drop_vars("valid_time").rename(step="lead")
        ds = xr.concat([ds.assign_coords(time=T0 + np.timedelta64(h, "h")) for h in (0, 6, 12)], dim="time")
        ds = ds.rename(lead="step").assign_coords(step=np.timedelta64(3, "h"))
        time = _xarray.forecast_from_xarray(Recorder, ds).arguments["wind"][0]
        assert time.tolist() == (T0 + np.array([3, 9, 15], dtype="timedelta64[h]")).tolist()

    def test_cf_standard_names_lat_lon_and_currents(self):
        ds = cf_like()
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        dims = ("time", "lat", "lon")
        for group, names in (("wind", ("wind_east", "wind_north")), ("waves", ("VHM0", "VMDR")),
                             ("current", ("water_u", "water_v"))):
            time, lat, lon, _ = expect_group(forecast.arguments[group], ds, names, dims)
            assert time.tolist() == ds.time.values.tolist() and lon.tolist() == [170.0, 180.0, -170.0, -160.0]
            assert forecast.arguments[group][3].dtype == np.float32
        assert forecast._xarray.member_dims == ()

    def test_separate_datasets_per_group_on_their_own_grids(self):
        waves = grib_like(seed=5)[["swh", "mwd"]]
        wind = cf_like(current=False)[["wind_east", "wind_north"]]
        current = xr.Dataset({"uo": wind.wind_east.rename(None) * 0.05, "vo": wind.wind_north * 0.05})
        forecast = _xarray.forecast_from_xarray(Recorder, wind=wind, waves=waves, current=current)
        expect_group(forecast.arguments["wind"], wind, ("wind_east", "wind_north"), ("time", "lat", "lon"))
        expect_group(forecast.arguments["waves"], waves, ("swh", "mwd"), ("step", "latitude", "longitude"))
        expect_group(forecast.arguments["current"], current, ("uo", "vo"), ("time", "lat", "lon"))
        assert forecast._xarray.grid is None

    def test_a_group_given_apart_from_the_dataset(self):
        ds = grib_like()
        currents = cf_like()[["water_u", "water_v"]]
        forecast = _xarray.forecast_from_xarray(Recorder, ds, current=currents)
        expect_group(forecast.arguments["current"], currents, ("water_u", "water_v"), ("time", "lat", "lon"))
        expect_group(forecast.arguments["wind"], ds, ("u10", "v10"), ("step", "latitude", "longitude"))

    @pytest.mark.parametrize("order", [("longitude", "number", "latitude", "step"),
                                       ("latitude", "longitude", "step", "number"),
                                       ("step", "longitude", "latitude", "number")], ids=str)
    def test_dimensions_in_any_order(self, order):
        ds = grib_like(members=2).transpose(*order)
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        dims = ("number", "step", "latitude", "longitude")
        expect_group(forecast.arguments["wind"], ds, ("u10", "v10"), dims)
        expect_group(forecast.arguments["waves"], ds, ("swh", "mwd"), dims)
        assert forecast._xarray.groups[1].dims == dims

    def test_several_member_dimensions_keep_their_order(self):
        ds = grib_like(members=2).expand_dims(model=["a", "b", "c"], axis=3)
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        assert forecast.arguments["wind"][3].shape == (2, 3, 3, 4, 4)
        assert forecast._xarray.member_dims == ("number", "model")

    def test_names_for_others(self):
        ds = grib_like().rename(u10="ugrd", v10="vgrd", swh="hs", mwd="dir", step="lead", latitude="y",
                                longitude="x", valid_time="when")
        names = {"wind_u": "ugrd", "wind_v": "vgrd", "wave_height": "hs", "wave_direction": "dir",
                 "time": "when", "latitude": "y", "longitude": "x"}
        forecast = _xarray.forecast_from_xarray(Recorder, ds, names=names)
        time, *_ = expect_group(forecast.arguments["wind"], ds, ("ugrd", "vgrd"), ("lead", "y", "x"))
        assert time.tolist() == (T0 + STEPS).tolist()

    def test_a_name_chooses_among_several_of_one_standard_name(self):
        ds = cf_like(current=False)
        ds["wind_east_100m"] = ds.wind_east * 1.2
        with pytest.raises(ValueError, match="wind_east, wind_east_100m"):
            _xarray.forecast_from_xarray(Recorder, ds)
        forecast = _xarray.forecast_from_xarray(Recorder, ds, names={"wind_u": "wind_east_100m"})
        expect_group(forecast.arguments["wind"], ds, ("wind_east_100m", "wind_north"), ("time", "lat", "lon"))

    def test_dask_fields_stay_dask_and_are_not_computed(self):
        computed = []

        def block(x):
            if x.size:   # not the empty block through which Dask learns the type
                computed.append(x.shape)
            return x

        ds = grib_like(members=2, chunks={"number": 1, "step": 1})
        ds = ds.map(lambda v: v.copy(data=v.data.map_blocks(block, dtype=v.dtype)))
        ds = ds.transpose("longitude", "latitude", "number", "step")
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        fields = [forecast.arguments[g][i] for g in ("wind", "waves") for i in (3, 4)]
        assert all(isinstance(f, da.Array) for f in fields) and computed == []
        labels = forecast._xarray
        assert labels.dask and labels.groups[0].chunks == {"number": (1, 1), "step": (1, 1, 1),
                                                           "latitude": (4,), "longitude": (4,)}
        assert np.array_equal(fields[0].compute(scheduler="sync"),
                              grib_like(members=2).u10.values)

    def test_labels_pickle(self):
        labels = _xarray.forecast_from_xarray(Recorder, grib_like(members=2, chunks={"step": 1}))._xarray
        again = pickle.loads(pickle.dumps(labels))
        assert again.member_dims == labels.member_dims and again.groups[0].dims == labels.groups[0].dims
        assert again.groups[0].chunks == labels.groups[0].chunks
        assert list(again.grid.coords) == list(labels.grid.coords)


def no_valid_time_two_analyses():
    ds = grib_like().drop_vars("valid_time")
    return xr.concat([ds, ds.assign_coords(time=T0 + np.timedelta64(12, "h"))], dim="time")


REFUSED = {
    "unknown variables": (lambda: xr.Dataset({"foo": (("time",), [1.0])}, coords={"time": [T0]}), {},
                          ValueError, r"no wind_u in the wind dataset: looked for a variable named 'u10' or "
                                      r"with the standard_name 'eastward_wind'; it holds: foo\. Name it"),
    "names of the found variables": (lambda: grib_like().rename(swh="hs").assign(
        hs=lambda d: d.hs.assign_attrs(standard_name="height")), {}, ValueError,
        r"no wave_height .*it holds: u10, v10, hs \(height\), mwd"),
    "unknown name key": (grib_like, {"names": {"wind": "u10"}}, ValueError,
                         r"unknown keys 'wind'; the keys are wind_u, wind_v, .* longitude"),
    "name of no variable": (grib_like, {"names": {"wave_height": "hs"}}, ValueError,
                            r"wave_height='hs' is not a variable of the waves dataset"),
    "no latitude": (lambda: grib_like().rename(latitude="y").drop_vars("y"), {}, ValueError,
                    r"no latitude for wind_u \(u10\): looked for a coordinate 'latitude' or 'lat'"),
    "times not decoded": (lambda: grib_like().drop_vars(["valid_time", "step"]).assign_coords(
        time=("step", [0.0, 3.0, 6.0])), {}, ValueError, "is float64, not datetime64"),
    "no time at all": (lambda: grib_like().drop_vars(["valid_time", "time"]), {}, ValueError,
                       r"no time for wind_u \(u10\).*its coordinates are: step\('step',\), latitude"),
    "two analyses": (no_valid_time_two_analyses, {}, ValueError, "run along more than one dimension"),
    "one current component": (lambda: grib_like().assign(uo=lambda d: d.u10), {}, ValueError,
                              "no current_v in the current dataset"),
    "members that do not line up": (lambda: grib_like(members=2), {"waves": grib_like(members=2).rename(
        number="realization")}, ValueError, r"do not line up.*: wind \('number',\), waves \('realization',\)"),
    "not a dataset": (lambda: grib_like().u10, {}, TypeError, "dataset must be an xarray Dataset, not DataArray"),
    "no dataset": (lambda: None, {"wind": grib_like()}, TypeError, "needs a dataset, or wind= and waves="),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_with_what_was_found(case):
    make, keywords, error, message = REFUSED[case]
    with pytest.raises(error, match=message):
        _xarray.forecast_from_xarray(Recorder, make(), **keywords)


def navcalc_change(u, v, height, direction, course, speed_kts=10.0, laden=True):
    """The scalar module's speed change at one point, from the scalar conversions."""
    ship = hullvex.NavCalc(*VESSEL)
    ship.setup(speed_kts, laden)
    scale = int(hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u, v)))
    wind_beta = float(hullvex_grid.relative_direction(course, hullvex_grid.wind_from_direction(u, v)))
    wave_beta = float(hullvex_grid.relative_direction(course, direction))
    return ship.compute(wind_beta, scale, float(height), wave_beta)


def random_fields(rng, shape, dtype=np.float64):
    return tuple(rng.uniform(low, high, shape).astype(dtype)
                 for low, high in ((-25, 25), (-25, 25), (0.0, 12.0), (-30.0, 400.0)))


class TestSpeedChange:
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    @pytest.mark.parametrize("laden", [True, False])
    def test_every_element_is_navcalcs(self, dtype, laden):
        rng = np.random.default_rng(7)
        fields = random_fields(rng, (3, 4, 5), dtype)
        course = rng.uniform(0, 360, (4, 5))   # one course per grid point, broadcast over the times
        change = _speed_change.grid_speed_change(*fields, VESSEL, 12.0, course, laden)
        assert change.shape == (3, 4, 5) and change.dtype == np.float64
        for index in np.ndindex(change.shape):
            point = [float(f[index]) for f in fields]
            want = navcalc_change(*point, float(course[index[1:]]), 12.0, laden)
            assert struct.pack("<d", change[index]) == struct.pack("<d", want), (index, point)

    def test_equals_the_ufuncs_composed_by_hand_for_many_courses(self):
        rng = np.random.default_rng(8)
        u, v, h, d = random_fields(rng, (2, 3, 4))
        courses = np.array([0.0, 90.0, 225.0, 359.5])[:, None, None, None]
        change = _speed_change.grid_speed_change(u, v, h, d, VESSEL, 14.0, courses, False)
        wind_beta = hullvex_grid.relative_direction(courses, hullvex_grid.wind_from_direction(u, v))
        by_hand = hullvex_grid.speed_change(*VESSEL, 14.0, False, wind_beta,
                                            hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u, v)), h,
                                            hullvex_grid.relative_direction(courses, d))
        assert change.shape == (4, 2, 3, 4)
        assert np.array_equal(bits(change), bits(by_hand))

    @pytest.mark.parametrize("missing", ["wind_u", "wind_v", "wave_height", "wave_direction", "course"])
    def test_nan_where_a_field_it_needs_is_nan(self, missing):
        rng = np.random.default_rng(9)
        fields = dict(zip(("wind_u", "wind_v", "wave_height", "wave_direction"), random_fields(rng, (2, 3, 3))))
        course = np.full((3, 3), 45.0)
        holes = np.zeros((2, 3, 3), dtype=bool)
        holes[0, 1, 2] = holes[1, 0, 0] = True
        before = _speed_change.grid_speed_change(*fields.values(), VESSEL, 10.0, course, True)
        if missing == "course":
            course[1, 2] = course[0, 0] = NAN
            holes = np.broadcast_to(course != course, holes.shape)
        else:
            fields[missing][holes] = NAN
            # The model alone gives a number for a NaN wave height (its "no
            # sea") and for NaN directions: the masking is what makes them NaN.
            with np.errstate(invalid="ignore"):
                alone = hullvex_grid.speed_change(*VESSEL, 10.0, True, 30.0, 5, NAN if missing == "wave_height"
                                                  else 2.0, NAN if missing == "wave_direction" else 30.0)
            assert missing in ("wind_u", "wind_v") or math.isfinite(alone)
        with warnings.catch_warnings(), np.errstate(all="raise"):
            warnings.simplefilter("error")   # no data is data: no flag, no warning
            change = _speed_change.grid_speed_change(*fields.values(), VESSEL, 10.0, course, True)
        assert np.isnan(change[holes]).all()
        assert np.array_equal(bits(change[~holes]), bits(before[~holes]))

    @pytest.mark.parametrize("vessel", [(50000.0, 200.0, 32.0), 50000.0], ids=["three", "a number"])
    def test_a_vessel_that_is_not_four_particulars(self, vessel):
        fields = random_fields(np.random.default_rng(13), (2, 2, 2))
        with pytest.raises(TypeError, match="vessel must be the four particulars"):
            _speed_change.grid_speed_change(*fields, vessel, 10.0, 0.0, True)

    def test_dask_stays_lazy_and_gives_the_same_bits(self):
        rng = np.random.default_rng(10)
        fields = random_fields(rng, (4, 3, 6))
        fields[2][1, 1, 1] = NAN
        computed = []

        def block(x):
            if x.size:   # not the empty block through which Dask learns the type
                computed.append(x.shape)
            return x

        lazy = [da.from_array(f, chunks=(1, 3, 3)).map_blocks(block, dtype=f.dtype) for f in fields]
        change = _speed_change.grid_speed_change(*lazy, VESSEL, 10.0, 300.0, True)
        assert isinstance(change, da.Array) and computed == []
        assert change.chunks == ((1, 1, 1, 1), (3,), (3, 3))
        eager = _speed_change.grid_speed_change(*fields, VESSEL, 10.0, 300.0, True)
        assert np.array_equal(bits(change.compute(scheduler="sync")), bits(eager))


def stand_in(groups, labels=None):
    forecast = types.SimpleNamespace(_groups=tuple(
        types.SimpleNamespace(time=g[0], latitude=g[1], longitude=g[2], fields=tuple(g[3:])) for g in groups))
    if labels is not None:
        forecast._xarray = labels
    return forecast


class TestForecastSpeedChange:
    def test_an_array_forecast_gives_an_ndarray_of_the_grid_change(self):
        rng = np.random.default_rng(11)
        u, v, h, d = random_fields(rng, (2, 3, 3, 4))
        time, lat, lon = T0 + STEPS, np.array([1.0, 2.0, 3.0]), np.arange(4.0)
        forecast = stand_in([(time, lat, lon, u, v), (time, lat, lon, h, d)])
        change = _speed_change.forecast_speed_change(forecast, VESSEL, 10.0, 45.0, laden=False)
        assert type(change) is np.ndarray
        assert np.array_equal(bits(change),
                              bits(_speed_change.grid_speed_change(u, v, h, d, VESSEL, 10.0, 45.0, False)))

    @pytest.mark.parametrize("axis, other", [
        ("time", T0 + np.array([0, 3, 9], dtype="timedelta64[h]")),
        ("time", T0 + STEPS[:2]),
        ("latitude", np.array([1.0, 2.0, 3.5])),
        ("longitude", np.arange(4.0) + 360.0),
    ])
    def test_refused_where_wind_and_waves_are_not_on_one_grid(self, axis, other):
        fields = random_fields(np.random.default_rng(12), (3, 3, 4))
        wind = {"time": T0 + STEPS, "latitude": np.array([1.0, 2.0, 3.0]), "longitude": np.arange(4.0)}
        waves = dict(wind, **{axis: other})
        forecast = stand_in([(*wind.values(), *fields[:2]), (*waves.values(), *fields[2:])])
        with pytest.raises(ValueError, match=f"wind and the waves on one grid.*{axis} coordinates differ"):
            _speed_change.forecast_speed_change(forecast, VESSEL, 10.0, 45.0)

    @pytest.mark.parametrize("chunks", [None, {"number": 1, "step": 2}], ids=["numpy", "dask"])
    def test_from_xarray_a_dataarray_named_with_units_on_the_grid(self, chunks):
        ds = grib_like(members=2, chunks=chunks).transpose("latitude", "number", "longitude", "step")
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        change = _speed_change.forecast_speed_change(forecast, VESSEL, 10.0, 90.0)
        assert isinstance(change, xr.DataArray) and change.name == "speed_change"
        assert change.attrs == {"units": "kn", "long_name": "speed change"}
        assert change.dims == ("number", "step", "latitude", "longitude")
        assert set(change.coords) == {"number", "step", "latitude", "longitude", "valid_time", "time"}
        for name in change.coords:
            assert change.coords[name].variable.equals(ds.coords[name].variable), name
        assert isinstance(change.data, da.Array) == (chunks is not None)
        if chunks is not None:
            assert change.chunks == ((1, 1), (2, 1), (4,), (4,))
        plain = grib_like(members=2)
        want = _speed_change.grid_speed_change(plain.u10.values, plain.v10.values, plain.swh.values,
                                               plain.mwd.values, VESSEL, 10.0, 90.0, True)
        assert np.array_equal(bits(change.values), bits(want))

    def test_chunked_like_the_dataset_where_the_forecast_holds_numpy(self):
        # A Forecast may have read a Dask dataset into memory: the result is
        # still chunked as the dataset was.
        ds = grib_like(members=2, chunks={"step": 1})
        forecast = _xarray.forecast_from_xarray(Recorder, ds)
        for group in forecast._groups:
            group.fields = tuple(np.asarray(f) for f in group.fields)
        change = _speed_change.forecast_speed_change(forecast, VESSEL, 10.0, 90.0)
        assert isinstance(change.data, da.Array) and change.chunks == ((2,), (1, 1, 1), (4,), (4,))

    def test_dimensions_a_course_adds_in_front_are_named(self):
        forecast = _xarray.forecast_from_xarray(Recorder, cf_like())
        courses = np.array([0.0, 180.0])[:, None, None, None]
        change = _speed_change.forecast_speed_change(forecast, VESSEL, 10.0, courses)
        assert change.dims == ("dim_0", "time", "lat", "lon") and change.shape == (2, 3, 3, 4)
        assert np.isnan(change.values[:, :, 0, 0]).all() and not np.isnan(change.values[:, :, 1:, :]).any()


def test_the_forecast_example_gives_the_bits_of_its_model_inputs():
    # The example evaluates its Dataset through a Forecast, from the raw
    # fields; the model inputs it keeps beside them (made with the same
    # conversions) must give that DataArray, bit for bit, labels and chunks
    # alike.
    package_forecast()
    examples = PACKAGE.parents[2] / "examples"
    sys.path.insert(0, str(examples))
    try:
        spec = importlib.util.spec_from_file_location("forecast_grid_example", examples / "forecast_grid.py")
        example = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(example)
    finally:
        sys.path.remove(str(examples))
    ds = example.synthetic_forecast(10.0, 3, 12, 225.0, 5)
    vessel = example.Vessel(30000.0, 150.0, 25.0, 9.0, 17.0, False)
    got = example.evaluate(ds, vessel)
    want = hullvex_grid.speed_change(*vessel, ds.wind_beta, ds.beaufort, ds.wave_height, ds.wave_beta)
    assert isinstance(got.data, da.Array) and got.chunks == want.chunks
    assert got.dims == want.dims and got.attrs == {"units": "kn", "long_name": "speed change"}
    assert got.name == "speed_change" and set(got.coords) == set(want.coords) == {"time", "step", "latitude",
                                                                                 "longitude"}
    assert np.array_equal(bits(got.values), bits(want.values))


def package_forecast():
    try:
        voyage = importlib.import_module("hullvex_voyage")
    except ImportError:
        pytest.skip("hullvex_voyage is not built here")
    if not hasattr(voyage, "Forecast"):
        pytest.skip("hullvex_voyage has no Forecast yet")
    return voyage.Forecast


def two_wind_variables():
    ds = cf_like(current=False)
    ds["wind_east_100m"] = ds.wind_east * 1.2
    return ds


# A dataset that from_xarray cannot read as it is, and the variable that its
# message should lead the caller to name.
NEEDS_A_NAME = {
    "unknown variable": (lambda: grib_like().rename(mwd="dirm"), "dirm"),
    "several of one standard name": (two_wind_variables, "wind_east_100m"),
}


class TestPackageForecast:
    @pytest.mark.parametrize("case", list(NEEDS_A_NAME))
    def test_the_naming_hint_works_as_written(self, case):
        # The call the message quotes, with the dataset for its ... and the
        # variable's name for its NAME, is the call that reads the dataset.
        Forecast = package_forecast()
        make, variable = NEEDS_A_NAME[case]
        dataset = make()
        with pytest.raises(ValueError) as refused:
            Forecast.from_xarray(dataset)
        quoted = re.findall(r'Forecast\.from_xarray\(\.\.\., \w+="NAME"\)', str(refused.value))
        assert len(quoted) == 1, str(refused.value)
        call = quoted[0].replace("...", "dataset").replace("NAME", variable)
        forecast = eval(call, {"Forecast": Forecast, "dataset": dataset})
        assert isinstance(forecast, Forecast)

    def test_from_xarray_and_speed_change(self):
        Forecast = package_forecast()
        ds = grib_like(members=2).transpose("longitude", "step", "number", "latitude")
        forecast = Forecast.from_xarray(ds)
        change = forecast.speed_change(VESSEL, 10.0, 90.0)
        assert change.name == "speed_change" and change.dims == ("number", "step", "latitude", "longitude")
        plain = grib_like(members=2)
        want = _speed_change.grid_speed_change(plain.u10.values, plain.v10.values, plain.swh.values,
                                               plain.mwd.values, VESSEL, 10.0, 90.0, True)
        assert np.array_equal(bits(change.values), bits(want))

    def test_from_xarray_by_group_with_names(self):
        Forecast = package_forecast()
        ds = cf_like().rename(VHM0="hs")
        forecast = Forecast.from_xarray(wind=ds[["wind_east", "wind_north"]], waves=ds[["hs", "VMDR"]],
                                        current=ds[["water_u", "water_v"]], wave_height="hs")
        change = forecast.speed_change(VESSEL, 10.0, 0.0, laden=False)
        assert change.dims == ("time", "lat", "lon") and np.isnan(change.values[:, 0, 0]).all()
        assert pickle.loads(pickle.dumps(forecast))._xarray.groups[0].dims == ("time", "lat", "lon")

    def test_dask_fields_stay_lazy_until_a_voyage_needs_them(self):
        Forecast = package_forecast()
        import hullvex_voyage

        computed = []

        def block(x):
            if x.size:   # not the empty block through which Dask learns the type
                computed.append(x.shape)
            return x

        plain = grib_like()
        fields = [plain[name].values for name in ("u10", "v10", "swh", "mwd")]
        lazy = [da.from_array(f, chunks=(1, 4, 4)).map_blocks(block, dtype=f.dtype) for f in fields]
        grid = (plain.valid_time.values, plain.latitude.values, plain.longitude.values)
        names = ("wind_u", "wind_v", "wave_height", "wave_direction")
        forecast = Forecast(*grid, **dict(zip(names, lazy)))
        change = forecast.speed_change(VESSEL, 10.0, 90.0)
        assert isinstance(change, da.Array) and computed == []
        eager = Forecast(*grid, **dict(zip(names, fields)))
        assert np.array_equal(bits(change.compute(scheduler="sync")), bits(eager.speed_change(VESSEL, 10.0, 90.0)))
        route = [(5.0, 90.0), (5.0, 90.5)]
        computed.clear()
        voyages = [hullvex_voyage.sail(f, VESSEL, route, grid[0][0], 12.0) for f in (forecast, forecast, eager)]
        # Read into memory by the first voyage, and kept for the next.
        assert len(computed) == 4 * 3
        assert voyages[2].status == hullvex_voyage.Status.ARRIVED
        assert all(v.hours.tobytes() == voyages[2].hours.tobytes() for v in voyages)

    def test_a_dask_field_that_computes_to_another_type_is_refused_by_sail(self):
        Forecast = package_forecast()
        import hullvex_voyage

        plain = grib_like()
        fields = [plain[name].values for name in ("u10", "v10", "swh", "mwd")]
        # Its metadata says float64; what it computes to is integers.
        fields[2] = da.from_array(fields[2], chunks=-1).map_blocks(lambda x: x.astype(np.int64), dtype=np.float64)
        grid = (plain.valid_time.values, plain.latitude.values, plain.longitude.values)
        forecast = Forecast(*grid, wind_u=fields[0], wind_v=fields[1], wave_height=fields[2],
                            wave_direction=fields[3])
        route = [(5.0, 90.0), (5.0, 90.5)]
        with pytest.raises(TypeError, match="wave_height: float32 or float64 values"):
            hullvex_voyage.sail(forecast, VESSEL, route, grid[0][0], 12.0)

    def test_a_name_given_is_read_though_a_usual_name_is_there_too(self):
        # U beside u10: wind_u="U" must sail through U.
        Forecast = package_forecast()
        import hullvex_voyage

        ds = grib_like()
        ds["U"] = -0.5 * ds.u10 + 3.0
        grid = (ds.valid_time.values, ds.latitude.values, ds.longitude.values)
        route = [(5.0, 80.0), (2.0, 100.0)]

        def sailed(forecast):
            result = hullvex_voyage.sail(forecast, VESSEL, route, grid[0][0], 12.0, samples=True)
            return [np.asarray(a) for a in (*result[:-1], result.samples.wind_speed, result.samples.speed_change)]

        others = dict(wind_v=ds.v10.values, wave_height=ds.swh.values, wave_direction=ds.mwd.values)
        mapped = sailed(Forecast.from_xarray(ds, wind_u="U"))
        through_u = sailed(Forecast(*grid, wind_u=ds.U.values, **others))
        through_u10 = sailed(Forecast(*grid, wind_u=ds.u10.values, **others))
        assert [a.tobytes() for a in mapped] == [a.tobytes() for a in through_u]
        assert mapped[-2].tobytes() != through_u10[-2].tobytes()

    @pytest.mark.parametrize(("longitudes", "first", "step", "route"), [
        ([355.0, 0.0, 5.0, 10.0], 355.0, 5.0, [(0.5, 356.0), (1.5, 9.0)]),
        ([179.0, -180.0, -179.0], 179.0, 1.0, [(0.5, 179.2), (1.5, -179.3)]),
    ], ids=["5 degrees from 355", "1 degree from 179"])
    def test_longitudes_whose_first_step_crosses_the_seam(self, longitudes, first, step, route):
        Forecast = package_forecast()
        import hullvex_voyage

        rng = np.random.default_rng(4)
        time = T0 + np.array([0, 24, 96], dtype="timedelta64[h]")
        lat = np.array([0.0, 1.0, 2.0])
        shape = (time.size, lat.size, len(longitudes))
        names = ("u10", "v10", "swh", "mwd")
        values = [rng.uniform(-15, 15, shape), rng.uniform(-15, 15, shape), rng.uniform(0, 6, shape),
                  rng.uniform(0, 360, shape)]
        ds = xr.Dataset({n: (("time", "latitude", "longitude"), v) for n, v in zip(names, values)},
                        coords={"time": time, "latitude": lat, "longitude": longitudes})
        forecast = Forecast.from_xarray(ds)
        axis = forecast._groups[0].longitude_axis
        assert (axis.first, axis.step, axis.size, axis.wraps) == (first, step, len(longitudes), False)
        plain = Forecast(time, lat, np.array(longitudes), **dict(zip(("wind_u", "wind_v", "wave_height",
                                                                      "wave_direction"), values)))
        got, want = (hullvex_voyage.sail(f, VESSEL, route, time[0], 12.0, step=np.timedelta64(2, "h"))
                     for f in (forecast, plain))
        assert got.status == hullvex_voyage.Status.ARRIVED
        assert all(a.tobytes() == b.tobytes() for a, b in zip(got, want) if a is not None)
