/*
 * Finds a least-time route between two points through a forecast, around land and within wave and
 * wind limits. A coarse lattice of two-leg routes gives a first bound; then, at each resolution, a
 * layered search expands states grouped by time of arrival, keeps the most promising state of each
 * geographic cell, and passes its best chain through straightening and polishing. Every edge is
 * sailed by the same one-leg primitive before its limits and land are checked. One outcome is
 * carried from resolution to resolution, so a finer search starts from the best route already
 * known. Each entry point sets the rounding mode first.
 */
#include "voyage/core/route_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <unordered_map>

#include "voyage/core/floating_point.hpp"
#include "voyage/core/leg_sailing.hpp"
#include "voyage/core/sphere.hpp"

namespace hullvex::voyage {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------ geometry

RoutePoint point_of(const Vector& p) noexcept {
    // atan2 of z over the distance from the axis keeps its precision near the poles, where an
    // arcsine of z would lose it, and gives no NaN if rounding leaves the vector slightly longer
    // than 1. Longitudes come out between -180 and 180.
    return {std::atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y)) * kDegreesPerRadian,
            std::atan2(p.y, p.x) * kDegreesPerRadian};
}

Vector vector_of(const RoutePoint& p) noexcept { return unit_vector(p.latitude, p.longitude); }

// The point `distance_nm` from `from` along the great circle that leaves it
// on `bearing` (degrees clockwise from north).
RoutePoint destination(const RoutePoint& from, double bearing, double distance_nm) noexcept {
    // The start point and its local east and north form a right-angled frame. The bearing picks
    // the direction `towards` in the tangent plane, and the distance as an angle turns the start
    // point that far towards it. From 0 N 0 E on bearing 90, `towards` is (0, 1, 0), so the point
    // moves along the equator.
    const SinCos phi = sin_cos(from.latitude * kRadiansPerDegree);
    const SinCos lambda = sin_cos(from.longitude * kRadiansPerDegree);
    const SinCos theta = sin_cos(bearing * kRadiansPerDegree);
    const SinCos sigma = sin_cos(distance_nm / kEarthRadiusNm);
    const Vector a{phi.cos * lambda.cos, phi.cos * lambda.sin, phi.sin};
    const Vector east{-lambda.sin, lambda.cos, 0.0};
    const Vector north{-phi.sin * lambda.cos, -phi.sin * lambda.sin, phi.cos};
    const Vector towards{theta.sin * east.x + theta.cos * north.x, theta.sin * east.y + theta.cos * north.y,
                         theta.sin * east.z + theta.cos * north.z};
    return point_of({sigma.cos * a.x + sigma.sin * towards.x, sigma.cos * a.y + sigma.sin * towards.y,
                     sigma.cos * a.z + sigma.sin * towards.z});
}

// The initial great-circle bearing from a to b, degrees.
double bearing_to(const RoutePoint& a, const RoutePoint& b) noexcept {
    // Between -180 and 180, as atan2 gives it; front_of folds it to 0 ... 360 before sorting.
    const double phi1 = a.latitude * kRadiansPerDegree;
    const double phi2 = b.latitude * kRadiansPerDegree;
    const double dlambda = (b.longitude - a.longitude) * kRadiansPerDegree;
    const double y = std::sin(dlambda) * std::cos(phi2);
    const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
    return std::atan2(y, x) * kDegreesPerRadian;
}

// The course at b of the great circle from a to b, degrees.
double course_at_end(const RoutePoint& a, const RoutePoint& b) noexcept {
    // A great circle's course changes along its way, so a chain that is to go straight on needs
    // the course at the edge's end, not the bearing it set out on.
    const Leg leg(vector_of(a), vector_of(b));
    return course_degrees(leg.at(leg.length_nm()));
}

double distance_nm(const RoutePoint& a, const RoutePoint& b) noexcept {
    return Leg(vector_of(a), vector_of(b)).length_nm();
}

// ------------------------------------------------------------ land

// A great-circle arc from its start `a`, `u` the unit vector towards the end
// at right angles to it, `length` radians.
struct Arc {
    // `a` and `u` are unit vectors at right angles, so at(0) is the start and at(length) the end.
    // The crossing formulas below rest on this: each coordinate is a cosine term from `a` plus a
    // sine term from `u`.
    Vector a;
    Vector u;
    double length;

    Vector at(double sigma) const noexcept {
        const SinCos s = sin_cos(sigma);
        return {s.cos * a.x + s.sin * u.x, s.cos * a.y + s.sin * u.y, s.cos * a.z + s.sin * u.z};
    }
};

// Fails where the cross product vanishes, for coincident or exactly opposite points, since these
// fix no single great circle; `arc` is then left as it was.
bool make_arc(const RoutePoint& from, const RoutePoint& to, Arc& arc) noexcept {
    const Vector a = vector_of(from);
    const Vector b = vector_of(to);
    const Vector normal = cross(a, b);
    const double n = std::sqrt(dot(normal, normal));
    if (!(n > 0.0)) return false;
    // (a x b) x a is the part of b at right angles to a. Its length is n as well, because a is a
    // unit vector, so dividing by n normalises it.
    const Vector along = cross(normal, a);
    arc = {a, {along.x / n, along.y / n, along.z / n}, std::atan2(n, dot(a, b))};
    return true;
}

// Longitude measured from the grid's first, 0 <= r < 360.
double east_of(const LandGrid& grid, double longitude) noexcept {
    // fmod keeps the sign of its first operand, hence the added turn. A tiny negative remainder
    // such as -1e-20 becomes exactly 360 when the turn is added, and the last line maps that back
    // to 0 to keep the range half open.
    double r = std::fmod(longitude - grid.lon0, 360.0);
    if (r < 0.0) r = r + 360.0;
    return r >= 360.0 ? 0.0 : r;
}

struct CellIndex {
    std::ptrdiff_t row;
    std::ptrdiff_t column;
};

// The cell a point lies in; row or column -1 outside the grid.
CellIndex cell_of(const LandGrid& grid, const RoutePoint& p) noexcept {
    // Cells are half open: a point exactly on a line belongs to the cell that starts there. The
    // row and the column are judged separately, so a point can have a valid row and column -1. The
    // range is tested on the doubles, before a cast that would be undefined for huge values or
    // NaN.
    const double y = std::floor((p.latitude - grid.lat0) / grid.dlat);
    const double x = std::floor(east_of(grid, p.longitude) / grid.dlon);
    CellIndex cell{-1, -1};
    if (y >= 0.0 && y < static_cast<double>(grid.nlat)) cell.row = static_cast<std::ptrdiff_t>(y);
    if (x >= 0.0 && x < static_cast<double>(grid.nlon)) cell.column = static_cast<std::ptrdiff_t>(x);
    return cell;
}

// Does no range check: callers have tested the row and column. Separate strides for rows and
// columns let the mask be a view that is not contiguous.
unsigned char mask_at(const LandGrid& grid, std::ptrdiff_t row, std::ptrdiff_t column) noexcept {
    unsigned char value;
    std::memcpy(&value, grid.mask + row * grid.row_stride + column * grid.column_stride, 1);
    return value;
}

// Bits of one mask byte. At (i, j) the first says that the cell is land, the second that the edge
// along parallel i is, the third that the edge along meridian j is. Parallel edges are read for
// rows up to nlat inclusive, and meridian edges of a grid that is not periodic for columns up to
// nlon inclusive, so the mask needs that extra row and column.
constexpr unsigned char kLandCell = 1;
constexpr unsigned char kLandParallelEdge = 2;
constexpr unsigned char kLandMeridianEdge = 4;

// Walks an arc over one grid by cutting it where it meets grid lines, then testing the cell of
// each stretch and the edge at each cut. The cells holding the two exempt points, and the edges of
// those cells, do not count as land: a start or an end in a cell marked as land could otherwise
// never be left or reached. Keeps a reference to the grid, which must outlive it.
class LandWalk {
public:
    LandWalk(const LandGrid& grid, const RoutePoint& exempt_a, const RoutePoint& exempt_b) noexcept
        : grid_(grid), exempt_{cell_of(grid, exempt_a), cell_of(grid, exempt_b)} {}

    // No grid line lies between two neighbouring crossings, so the midpoint of a stretch tells the
    // cell for all of it, away from the lines where rounding could pick the wrong side. The edges
    // need their own test because an edge can be land between two water cells. `sigmas` is scratch
    // space: it is cleared here and reused between calls to save allocations.
    bool crosses_land(const Arc& arc, std::vector<double>& sigmas) const {
        sigmas.clear();
        add_meridian_crossings(arc, sigmas);
        add_parallel_crossings(arc, sigmas);
        std::sort(sigmas.begin(), sigmas.end());
        double previous = 0.0;
        for (const double sigma : sigmas) {
            if (land_cell_at(arc, 0.5 * (previous + sigma))) return true;
            if (land_edge_at(arc, sigma)) return true;
            previous = sigma;
        }
        // The stretch after the last crossing; with no crossing at all, this tests the middle of
        // the whole arc.
        return land_cell_at(arc, 0.5 * (previous + arc.length));
    }

private:
    bool exempt(std::ptrdiff_t row, std::ptrdiff_t column) const noexcept {
        return std::any_of(exempt_.begin(), exempt_.end(),
                           [&](const CellIndex& c) { return c.row == row && c.column == column; });
    }

    std::ptrdiff_t wrap_column(std::ptrdiff_t column) const noexcept {
        if (!grid_.periodic) return column;
        const auto n = static_cast<std::ptrdiff_t>(grid_.nlon);
        return ((column % n) + n) % n;
    }

    // Open water where the point lies outside the grid: a grid says nothing about land beyond its
    // own extent.
    bool land_cell_at(const Arc& arc, double sigma) const noexcept {
        const CellIndex cell = cell_of(grid_, point_of(arc.at(sigma)));
        if (cell.row < 0 || cell.column < 0 || exempt(cell.row, cell.column)) return false;
        return (mask_at(grid_, cell.row, cell.column) & kLandCell) != 0;
    }

    // The crossing at sigma, of a meridian or a parallel of the grid (or
    // both, at a corner): the edge there is land.
    bool land_edge_at(const Arc& arc, double sigma) const noexcept {
        // Works out again from the point itself which line it is on, as the sorted list does not
        // keep the kind of crossing. This also lets the list hold points on no line at all: both
        // tests below then fail and the point merely splits a stretch.
        const RoutePoint p = point_of(arc.at(sigma));
        const double y = (p.latitude - grid_.lat0) / grid_.dlat;
        const double x = east_of(grid_, p.longitude) / grid_.dlon;
        const double row_line = std::round(y);
        const double column_line = std::round(x);
        // In units of a cell, not degrees: wide enough to absorb the rounding of the crossing's
        // position, and far too narrow to take in a neighbouring line.
        constexpr double kOnLine = 1e-6;
        if (std::fabs(x - column_line) < kOnLine) {
            const double row = std::floor(y);
            const std::ptrdiff_t column = wrap_column(static_cast<std::ptrdiff_t>(column_line));
            if (row >= 0.0 && row < static_cast<double>(grid_.nlat) && column >= 0 &&
                column <= static_cast<std::ptrdiff_t>(grid_.nlon)) {
                const auto i = static_cast<std::ptrdiff_t>(row);
                const bool beside_exempt = exempt(i, column) || exempt(i, wrap_column(column - 1));
                if (!beside_exempt && (mask_at(grid_, i, column) & kLandMeridianEdge) != 0) return true;
            }
        }
        if (std::fabs(y - row_line) < kOnLine) {
            const double column = std::floor(x);
            if (row_line >= 0.0 && row_line <= static_cast<double>(grid_.nlat) && column >= 0.0 &&
                column < static_cast<double>(grid_.nlon)) {
                const auto i = static_cast<std::ptrdiff_t>(row_line);
                const auto j = static_cast<std::ptrdiff_t>(column);
                // The same for a parallel, whose edge is shared by the cells above and below the
                // line.
                const bool beside_exempt = exempt(i, j) || exempt(i - 1, j);
                if (!beside_exempt && (mask_at(grid_, i, j) & kLandParallelEdge) != 0) return true;
            }
        }
        return false;
    }

    // The angles from atan2 and acos are known only up to whole turns, and a great circle meets a
    // meridian's plane twice, half a turn apart, so each of these is tried and those strictly
    // inside the arc are kept. For a parallel the half-turn candidates may lie on no line;
    // land_edge_at tells them apart. The ends are left out, since the stretches beside them are
    // tested anyway.
    static void add_within(double sigma, const Arc& arc, std::vector<double>& sigmas) {
        constexpr double kTurn = 2.0 * std::numbers::pi;
        for (const double candidate : {sigma - kTurn, sigma - std::numbers::pi, sigma, sigma + std::numbers::pi,
                                       sigma + kTurn}) {
            if (candidate > 0.0 && candidate < arc.length) sigmas.push_back(candidate);
        }
    }

    void add_meridian_crossings(const Arc& arc, std::vector<double>& sigmas) const {
        const RoutePoint from = point_of(arc.a);
        const RoutePoint to = point_of(arc.at(arc.length));
        // An arc shorter than half a turn goes the short way round, so the change in longitude is
        // brought to -180 ... 180. From 179 to -179 the raw difference is -358 and the turn 2.
        double turn = std::fmod(to.longitude - from.longitude, 360.0);
        if (turn > 180.0) turn -= 360.0;
        if (turn < -180.0) turn += 360.0;
        const double r0 = east_of(grid_, from.longitude);
        // Only the grid's own meridians, 0 ... nlon east of its first, once
        // the segment's span is shifted by a turn either way: however fine
        // the grid, no more than its columns.
        for (const double shift : {-360.0, 0.0, 360.0}) {
            const double low = std::max(0.0, std::ceil((std::min(r0, r0 + turn) + shift) / grid_.dlon));
            const double high =
                std::min(static_cast<double>(grid_.nlon), std::floor((std::max(r0, r0 + turn) + shift) / grid_.dlon));
            for (double k = low; k <= high; k += 1.0) add_meridian_crossing(arc, k, sigmas);
        }
    }

    void add_meridian_crossing(const Arc& arc, double k, std::vector<double>& sigmas) const {
        // The meridian's plane holds the points with -sin(l) x + cos(l) y = 0. Putting the arc in
        // gives am cos(sigma) + um sin(sigma) = 0, which atan2(-am, um) solves.
        const double lambda = (grid_.lon0 + k * grid_.dlon) * kRadiansPerDegree;
        const SinCos l = sin_cos(lambda);
        const double am = -l.sin * arc.a.x + l.cos * arc.a.y;
        const double um = -l.sin * arc.u.x + l.cos * arc.u.y;
        const double sigma = std::atan2(-am, um);
        const std::size_t before = sigmas.size();
        add_within(sigma, arc, sigmas);
        // Only the half of the plane on the meridian's side.
        std::size_t kept = before;
        // That plane also holds the opposite meridian, 180 degrees away, and the sign of the
        // projection tells the two apart. The loop compacts only the entries added by this call,
        // from `before` on, and leaves earlier crossings in place.
        for (std::size_t i = before; i < sigmas.size(); ++i) {
            const Vector p = arc.at(sigmas[i]);
            if (p.x * l.cos + p.y * l.sin > 0.0) sigmas[kept++] = sigmas[i];
        }
        sigmas.resize(kept);
    }

    void add_parallel_crossings(const Arc& arc, std::vector<double>& sigmas) const {
        // Along the arc z = a.z cos(sigma) + u.z sin(sigma) = radius cos(sigma - vertex), so
        // `radius` is the sine of the highest latitude that the circle reaches and `vertex` is
        // where it does so. On the equator the radius is 0 and z never changes, which leaves
        // nothing to solve.
        const double radius = std::sqrt(arc.a.z * arc.a.z + arc.u.z * arc.u.z);
        if (!(radius > 0.0)) return;
        const double vertex = std::atan2(arc.u.z, arc.a.z);
        const RoutePoint from = point_of(arc.a);
        const RoutePoint to = point_of(arc.at(arc.length));
        double low = std::min(from.latitude, to.latitude);
        double high = std::max(from.latitude, to.latitude);
        // The extreme latitudes may lie between the ends: an arc between two points at 50 N bulges
        // towards the pole and can cross 51 N twice. The highest point is at the vertex and the
        // lowest half a turn from it, so those within the arc widen the range of parallels to try.
        for (const double s : {vertex, vertex + std::numbers::pi, vertex - std::numbers::pi}) {
            if (s > 0.0 && s < arc.length) {
                const double lat = point_of(arc.at(s)).latitude;
                low = std::min(low, lat);
                high = std::max(high, lat);
            }
        }
        // Counts upwards from the lower latitude to the higher, clamped to the grid's own lines,
        // which relies on a positive spacing `dlat`.
        const double first = std::max(0.0, std::ceil((low - grid_.lat0) / grid_.dlat));
        const double last = std::min(static_cast<double>(grid_.nlat), std::floor((high - grid_.lat0) / grid_.dlat));
        for (double k = first; k <= last; k += 1.0) {
            const double z = std::sin((grid_.lat0 + k * grid_.dlat) * kRadiansPerDegree);
            const double ratio = z / radius;
            // A parallel beyond the circle's highest or lowest latitude has no crossing, and the
            // arccosine would give NaN. Written as a negated range so that a NaN ratio is skipped
            // too.
            if (!(ratio >= -1.0 && ratio <= 1.0)) continue;
            // Each parallel is met at the same angle either side of the vertex, once on the way up
            // and once on the way down.
            const double delta = std::acos(ratio);
            add_within(vertex + delta, arc, sigmas);
            add_within(vertex - delta, arc, sigmas);
        }
    }

    const LandGrid& grid_;
    std::array<CellIndex, 2> exempt_;
};

// The grids are tested one by one and land in one of them is enough. The exempt cells are those of
// the whole route's start and end, whichever edge is tested, so an edge in mid-route may also pass
// through them.
bool crosses_any_land(const RouteQuery& query, const RoutePoint& a, const RoutePoint& b,
                      std::vector<double>& scratch) {
    if (query.land_count == 0) return false;
    Arc arc{};
    if (!make_arc(a, b, arc)) return false;
    for (std::size_t g = 0; g < query.land_count; ++g) {
        const LandWalk walk(query.land[g], query.start, query.end);
        if (walk.crosses_land(arc, scratch)) return true;
    }
    return false;
}

// ------------------------------------------------------------ the search

// The search's fineness at resolution 1; resolution r multiplies the
// edges across and the fan by 1 + (r - 1) / 2 and the states a layer keeps
// by r.
constexpr double kLayersAcross = 24.0;  // edges of the great circle's length
// Sets the spacing of the cells in which states compete. Larger values keep more neighbouring
// states apart, at the cost of more expansions.
constexpr double kCellsPerEdge = 2.0;  // cells along an edge's length
// For a route of 2400 nm, resolution 1 gives edges of 100 nm and 36 headings. Resolution 3 has a
// fineness of 2, so edges of 50 nm, 72 headings and 4500 states a layer.
constexpr double kFanHeadings = 36.0;  // uniform headings
constexpr std::size_t kStatesPerLayer = 1500;
// Headings this far (degrees) to either side of a sector limit: just past
// it, and far enough that the course's turn along an edge stays past it.
constexpr std::array<double, 2> kPastLimit = {0.001, 0.3};
// Sector limits' headings are tried up to this far (degrees) from the
// bearing to the end.
constexpr double kWidestCorner = 100.0;
// No route longer than this many times the great circle is sought.
constexpr double kLongestDetour = 3.0;
// Caps the layers of one search and also serves as the bucket for times beyond the cap. No search
// has more layers than this, so reaching that bucket ends it.
constexpr std::size_t kMostLayers = 20000;
// How much later than the best route known (as a share of its passage) a
// search's own chains may arrive and still be refined.
constexpr double kKnownSlack = 0.002;
// The two-leg lattice: turning points a side, zooms and each zoom's share
// of the box before it (two of its spacings either side of the best).
constexpr std::size_t kLatticeSide = 21;
// Counts the first, full-size pass too: the half-widths run 1, 0.2 and 0.04 of the box, so the
// last spacing is 0.004 of the first half-width.
constexpr std::size_t kLatticeZooms = 3;
constexpr double kLatticeZoom = 0.2;
// The polish's finest step, as a fraction of an edge, and how many times
// in a row one node may move by one step.
constexpr double kFinestPolish = 1024.0;
// Bounds the work where small gains would keep a node creeping; a coarser step has already covered
// the longer distances.
constexpr std::size_t kPolishRepeats = 8;
// The most states one search keeps (some 100 MB with its cells and fronts).
constexpr std::size_t kMostStates = 1'000'000;

// For each limit, two sides and one heading for each entry of kPastLimit. This must match what
// fan() adds, since fan() writes to its array without checking the size.
constexpr std::size_t kCornerHeadings =
    2 * kPastLimit.size() * (model::kWindSectorLimits.size() + model::kWaveSectorLimits.size());
// Reached at a fineness of 10, which is resolution 19; beyond that only the edges, cells and
// states go on getting finer.
constexpr std::size_t kMostFan = 360;
// The start's own fan: every degree (straight first legs in any direction,
// one state's worth of edges).
constexpr std::size_t kStartFan = 360;
// The fan, the sector limits' bearings and the course straight on.
constexpr std::size_t kMostHeadings = std::max(kMostFan, kStartFan) + kCornerHeadings + 1;

// Derived once for each resolution by settings_for. The edge length sets all the other lengths and
// times: the duration of a layer is the time one edge takes in calm water, and the cells are a
// fraction of an edge.
struct Settings {
    double edge_nm;
    double layer_seconds;
    double cell_degrees;
    double cell_east_scale;
    std::size_t fan;
    std::size_t states_per_layer;
    std::size_t layers;
};

// The earliest of the groups' last times, since a sample needs every group. The current counts
// only where the forecast has one. Each group must have at least one time.
double last_forecast_time(const Forecast& forecast) noexcept {
    double last = kInfinity;
    const Group* groups[3] = {&forecast.wind, &forecast.waves, &forecast.current};
    for (std::size_t g = 0; g < (forecast.has_current ? 3U : 2U); ++g) {
        last = std::min(last, groups[g]->times.values[groups[g]->times.count - 1]);
    }
    return last;
}

// `resolution` must be at least 1: it is unsigned, and 0 would wrap to a huge fineness. A speed
// that is not positive is replaced by 1 knot here, only to keep the layer's duration finite.
Settings settings_for(const RouteQuery& query, std::size_t resolution) noexcept {
    const double fineness = 1.0 + 0.5 * static_cast<double>(resolution - 1);
    const double length = distance_nm(query.start, query.end);
    Settings s{};
    s.edge_nm = length / (kLayersAcross * fineness);
    const double speed = query.vessel.speed_kts > 0.0 ? query.vessel.speed_kts : 1.0;
    s.layer_seconds = s.edge_nm / speed * kSecondsPerHour;
    // Sixty nautical miles to a degree of latitude.
    s.cell_degrees = s.edge_nm / kCellsPerEdge / 60.0;
    const double middle = 0.5 * (query.start.latitude + query.end.latitude) * kRadiansPerDegree;
    // Shrinks differences in longitude to about the same scale as latitude, taken at the middle
    // latitude so that one factor serves the whole search. The floor of 0.05 keeps cells near a
    // pole from becoming extremely wide in longitude.
    s.cell_east_scale = std::max(0.05, std::cos(middle));
    s.fan = std::min(kMostFan, static_cast<std::size_t>(std::lround(kFanHeadings * fineness)));
    s.states_per_layer = kStatesPerLayer * resolution;
    // Enough layers to reach the forecast's end, with two to spare for partial slots. With edges
    // of 100 nm at 12 knots a layer lasts 30000 s; ten days of forecast are 864000 s, or 28.8
    // layers, so the result is 29 + 2 = 31. A departure after the forecast's end gives 2.
    const double span = last_forecast_time(query.forecast) - query.departure;
    const double layers = s.layer_seconds > 0.0 && span > 0.0 ? std::ceil(span / s.layer_seconds) + 2.0 : 2.0;
    // The comparison is made on doubles before the cast, so an infinite or huge count falls to the
    // cap.
    s.layers = layers < static_cast<double>(kMostLayers) ? static_cast<std::size_t>(layers) : kMostLayers;
    return s;
}

// A node reached by a chain of edges. States are appended and never removed during a search, so
// `parent` stays valid as an index into the same vector; it is -1 for the start. `potential` ranks
// states and `cell` is the key under which they compete.
struct State {
    RoutePoint at;
    double t;
    double potential;
    std::int64_t parent;
    std::uint64_t cell;
    double course;  // of the edge that reached it, at its end (degrees); NaN at the start
};

// What an expansion hands back for an edge that arrived. It becomes a State only if it wins its
// cell when the layer is merged.
struct Child {
    RoutePoint at;
    double t;
    double course;
};

// Why edges of a state's expansion were refused, for the status.
struct Refusals {
    bool headway = false;
    bool past_forecast = false;
    bool limits = false;
};

// The result slot of one expanded state. `children` counts the valid entries at the front of that
// state's slice of the shared child array, and `end_arrival` stays infinite unless the edge
// straight to the end arrived.
struct Expansion {
    std::size_t children = 0;
    double end_arrival = kInfinity;
    std::int64_t edges = 0;
    Refusals refusals;
    bool out_of_memory = false;
};

// How one edge ended. `stopped` takes in edges without a usable great circle and every stop other
// than the forecast's end or a lack of headway.
enum class EdgeEnd { arrived, refused_land, refused_limits, past_forecast, no_headway, stopped };

// The edges, pruning and refinement at one resolution. Its methods are const and the mutable
// working state (the vessel cache, the sailing, the scratch vectors) belongs to the caller or to
// the call, so one Search can serve all the expansions of a layer. It keeps a reference to the
// query, which must outlive it.
class Search {
public:
    Search(const RouteQuery& query, std::size_t resolution)
        : query_(query), settings_(settings_for(query, resolution)),
          voyage_{Route{}, query.departure, query.vessel, query.step_seconds},
          end_length_(distance_nm(query.start, query.end)) {}

    const Settings& settings() const noexcept { return settings_; }

    // One edge from a node at time t to `to`: the one-leg primitive, then
    // the limits and the land.
    EdgeEnd sail_edge(Sailing& sailing, const model::VesselCache& vessels, const RoutePoint& from, double t,
                      const RoutePoint& to, double deadline, double fastest, double& arrival,
                      std::vector<double>& scratch) const {
        const Leg leg(vector_of(from), vector_of(to));
        // Opposite points have no unique great circle between them, and a leg without length has
        // no course to sail.
        if (!(leg.length_nm() > 0.0) || leg.antipodal()) return EdgeEnd::stopped;
        // The deadline lets the leg give up early once it cannot arrive in time. It is passed only
        // when finite, and its bound on the remaining distance is used only when the greatest
        // possible speed is known.
        const Deadline late{deadline, leg.length_nm(), kNaN, std::isfinite(fastest)};
        const LegRun run{query_.step_seconds, nullptr, 0, nullptr, std::isfinite(deadline) ? &late : nullptr,
                         fastest};
        LegState state{.t = t};
        if (!sail_leg(sailing, leg, vessels, run, state)) {
            if (state.status == Status::past_forecast) return EdgeEnd::past_forecast;
            if (state.status == Status::no_headway) return EdgeEnd::no_headway;
            return EdgeEnd::stopped;
        }
        // Values equal to a limit are allowed. The maxima are those of the whole leg, so they can
        // be judged only after it has been sailed.
        if (state.totals.max_wave_height > query_.max_wave_height ||
            state.totals.max_wind_scale > query_.max_wind_scale) {
            return EdgeEnd::refused_limits;
        }
        // Tested last, so only edges that sail through within the limits pay for the walk over the
        // grids. An edge that breaks a limit and crosses land therefore counts as refused by the
        // limits. `arrival` is written only on success.
        if (crosses_any_land(query_, from, to, scratch)) return EdgeEnd::refused_land;
        arrival = state.t;
        return EdgeEnd::arrived;
    }

    // Every edge from state `parent`: the fan, the sector limits' headings,
    // and the edge straight to the end.
    void expand(const State& parent, double best, model::VesselCache& vessels, Child* children,
                Expansion& out) const {
        // This runs inside a noexcept task, where an escaping exception would end the program, so
        // running out of memory is turned into a flag that the merge reads.
        try {
            std::vector<double> scratch;
            // The cache must be set to this vessel before the sailing and the speed bound are made
            // from it.
            const bool valid = vessels.select_for_run(query_.vessel);
            Sailing sailing(query_.forecast, voyage_, valid);
            const auto note = [&](EdgeEnd end) {
                ++out.edges;
                // Any ending other than no_headway proves that the vessel can move on that
                // heading; run_search uses this for the start alone.
                if (end != EdgeEnd::no_headway) out.refusals.headway = true;
                if (end == EdgeEnd::past_forecast) out.refusals.past_forecast = true;
                if (end == EdgeEnd::refused_limits) out.refusals.limits = true;
            };
            double arrival = kInfinity;
            const double fastest = fastest_kn(vessels, valid);
            // The edge to the end is tried from every expanded state, which is the only way the
            // search completes a route; its length is not tied to the edge length.
            const EdgeEnd to_end =
                sail_edge(sailing, vessels, parent.at, parent.t, query_.end, best, fastest, arrival, scratch);
            note(to_end);
            if (to_end == EdgeEnd::arrived) out.end_arrival = arrival;

            std::array<RoutePoint, kMostHeadings> points{};
            const std::size_t count = fan(sailing, vessels, parent, points);
            for (std::size_t h = 0; h < count; ++h) {
                const RoutePoint& to = points[h];
                const EdgeEnd end =
                    sail_edge(sailing, vessels, parent.at, parent.t, to, best, fastest, arrival, scratch);
                note(end);
                if (end != EdgeEnd::arrived) continue;
                const double rest = distance_nm(to, query_.end);
                // Drops a child that could not beat the best route even at the greatest possible
                // speed for the rest of the way. With `fastest` infinite the second term is 0 and
                // only the arrival itself is compared.
                if (arrival + rest / fastest * kSecondsPerHour >= best) continue;
                // Keeps the search within an ellipse around the start and the end. The two extra
                // edge lengths matter for short routes, where three times the distance is little.
                if (distance_nm(query_.start, to) + rest > kLongestDetour * end_length_ + 2.0 * settings_.edge_nm) {
                    continue;
                }
                children[out.children++] = Child{to, arrival, course_at_end(parent.at, to)};
            }
        } catch (const std::bad_alloc&) {
            out.out_of_memory = true;
        }
    }

    // The route's arrival sailed edge by edge from node `from` at time t,
    // each edge held to the limits and the land as the search holds them:
    // infinite where one is refused or cannot beat `best`.
    double sail_path(const std::vector<RoutePoint>& path, std::size_t from, double t, double best,
                     model::VesselCache& vessels, std::vector<double>& scratch,
                     std::vector<double>* times = nullptr) const {
        // Nodes before `from` are taken as already sailed, so `t` must be the time at path[from].
        // `times`, where given, must be as long as the path; it gets the time at each later node,
        // and holds only part of them if an edge is refused.
        const bool valid = vessels.select_for_run(query_.vessel);
        Sailing sailing(query_.forecast, voyage_, valid);
        const double fastest = fastest_kn(vessels, valid);
        for (std::size_t i = from; i + 1 < path.size(); ++i) {
            double arrival = kInfinity;
            if (sail_edge(sailing, vessels, path[i], t, path[i + 1], best, fastest, arrival, scratch) !=
                EdgeEnd::arrived) {
                return kInfinity;
            }
            t = arrival;
            if (times != nullptr) (*times)[i + 1] = t;
        }
        return t;
    }

    // The route's nodes moved one at a time, north, south, east or west by
    // steps from a quarter of an edge down to a thousandth of one, each
    // move kept where the route then arrives earlier: the nodes of the
    // search lie on its lattice, the least-time route's turning points
    // (a corner of land, a sector limit's dogleg) anywhere.
    bool polish(std::vector<RoutePoint>& path, double& arrival, model::VesselCache& vessels,
                SearchMonitor* monitor, std::int64_t& edges) const {
        // A route of two points has no turning point to move. In this method false means that the
        // monitor asked for a stop, never that nothing improved.
        if (path.size() < 3) return true;
        std::vector<double> scratch;
        std::vector<double> times(path.size(), query_.departure);
        // Sails the route again without a deadline to fill in the time at each node. The trials
        // below start from these times, so if they do not end in exactly the given arrival the
        // route is left unchanged.
        if (!(sail_path(path, 0, query_.departure, kInfinity, vessels, scratch, &times) == arrival)) return true;
        std::vector<double> trial_times(times);
        // Five rounds: a quarter, 1/16, 1/64, 1/256 and 1/1024 of an edge. Division by powers of
        // two is exact, so the last step does equal the bound and is included.
        for (double step = settings_.edge_nm / 4.0; step >= settings_.edge_nm / kFinestPolish; step /= 4.0) {
            for (std::size_t i = 1; i + 1 < path.size(); ++i) {
                // Steps of equal length on the water in both directions: 30 nm is 0.5 degrees
                // north, and at latitude 60 it is 1 degree east.
                const double north = step / 60.0;
                const double east = north / std::max(0.05, std::cos(path[i].latitude * kRadiansPerDegree));
                const std::array<std::array<double, 2>, 4> moves{{{north, 0.0}, {-north, 0.0}, {0.0, east}, {0.0, -east}}};
                for (std::size_t tries = 0; tries < kPolishRepeats; ++tries) {
                    bool moved = false;
                    // The first move that helps is taken at once and the four are tried again from
                    // the new place; a full round without gain ends this node's turn at this step.
                    for (const auto& move : moves) {
                        if (monitor != nullptr && !monitor->going()) return false;
                        std::vector<RoutePoint> trial(path);
                        trial[i] = {path[i].latitude + move[0], path[i].longitude + move[1]};
                        // Keeps nodes off the poles, where longitude and the eastward step lose
                        // their meaning.
                        if (!(std::fabs(trial[i].latitude) < 90.0)) continue;
                        ++edges;
                        // Moving node i changes nothing before it, so sailing resumes at i - 1
                        // with the known time there. All later edges are sailed again, because a
                        // different time at i meets different weather.
                        const double t = sail_path(trial, i - 1, times[i - 1], arrival, vessels, scratch, &trial_times);
                        if (t < arrival) {
                            arrival = t;
                            path = std::move(trial);
                            // The trial rewrote the times from i on and no earlier ones, so only
                            // that part is copied. Doing so after failed trials would bring in
                            // incomplete times.
                            std::copy(trial_times.begin() + static_cast<std::ptrdiff_t>(i), trial_times.end(),
                                      times.begin() + static_cast<std::ptrdiff_t>(i));
                            moved = true;
                            break;
                        }
                    }
                    if (!moved) break;
                }
            }
        }
        return true;
    }

    // The found route pulled straight: from each node in turn, the edge to
    // the furthest later node (the end first) that arrives earlier than the
    // route does, the nodes between dropped, until no such edge is left.
    bool straighten(std::vector<RoutePoint>& path, double& arrival, model::VesselCache& vessels,
                    SearchMonitor* monitor, std::int64_t& edges) const {
        std::vector<double> scratch;
        // Correct only up to index i at any moment: each round ends by sailing the edge to i + 1
        // and storing its time, before the next node needs it.
        std::vector<double> times(path.size(), query_.departure);
        for (std::size_t i = 0; i + 2 < path.size(); ++i) {
            bool shortened = true;
            while (shortened && i + 2 < path.size()) {
                shortened = false;
                // Keeps nodes 0 ... i and joins i directly to j. In a route of six nodes with i =
                // 0, success at j = 4 leaves nodes 0, 4 and 5. The scan then starts again from the
                // end, and it must finish, as each success removes at least one node.
                for (std::size_t j = path.size() - 1; j >= i + 2; --j) {
                    if (monitor != nullptr && !monitor->going()) return false;
                    std::vector<RoutePoint> candidate(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i + 1));
                    candidate.insert(candidate.end(), path.begin() + static_cast<std::ptrdiff_t>(j), path.end());
                    ++edges;
                    // Sails everything after i, not just the new edge, since arriving at j at
                    // another time changes the rest of the route.
                    const double t = sail_path(candidate, i, times[i], arrival, vessels, scratch);
                    if (t < arrival) {
                        arrival = t;
                        path = std::move(candidate);
                        times.resize(path.size());
                        shortened = true;
                        break;
                    }
                }
            }
            if (i + 1 < path.size()) {
                double arrival_next = kInfinity;
                const bool valid = vessels.select_for_run(query_.vessel);
                Sailing sailing(query_.forecast, voyage_, valid);
                // Sailed without a deadline, so the edge already accepted in the route is not cut
                // off by the route's own arrival.
                sail_edge(sailing, vessels, path[i], times[i], path[i + 1], kInfinity, kInfinity, arrival_next, scratch);
                times[i + 1] = arrival_next;
            }
        }
        return true;
    }

    // The best route of two legs through a lattice of turning points over
    // the start and the end and half their extent either side, zoomed in
    // twice on the best: what a caller trying doglegs by hand would find,
    // a candidate of every search. `path` stays empty (and `arrival`
    // infinite) where none arrives before the great circle.
    bool best_two_legs(std::vector<RoutePoint>& path, double& arrival, model::VesselCache& vessels,
                       SearchMonitor* monitor, std::int64_t& edges) const {
        std::vector<double> scratch;
        const RoutePoint& a = query_.start;
        const RoutePoint& b = query_.end;
        // The eastward difference the short way round, so the box does not span the globe for a
        // route across the 180th meridian.
        double east = std::fmod(b.longitude - a.longitude, 360.0);
        if (east > 180.0) east -= 360.0;
        if (east < -180.0) east += 360.0;
        const double extent = std::max(std::fabs(b.latitude - a.latitude), std::fabs(east));
        RoutePoint centre{0.5 * (a.latitude + b.latitude), a.longitude + 0.5 * east};
        // Half the larger extent is added on both axes, so that a route due east still has room to
        // turn north or south. From 0 N 0 E to 0 N 40 E the extent is 40, and the box reaches 20
        // degrees of latitude and 40 of longitude either side of the middle.
        double half_lat = 0.5 * std::fabs(b.latitude - a.latitude) + 0.5 * extent;
        double half_lon = 0.5 * std::fabs(east) + 0.5 * extent;
        // Only doglegs that beat the great circle.
        const std::vector<RoutePoint> direct{a, b};
        const double great_circle = sail_path(direct, 0, query_.departure, arrival, vessels, scratch);
        // Lowers only the bound and leaves `path` empty, so the great circle itself is never
        // returned from here. run_search tries that edge on its own when it expands the start.
        if (great_circle < arrival) arrival = great_circle;
        std::vector<RoutePoint> trial{a, a, b};
        for (std::size_t zoom = 0; zoom < kLatticeZooms; ++zoom) {
            // If no point of this pass improves on the best, the next pass shrinks around the same
            // centre.
            RoutePoint best_point = centre;
            for (std::size_t i = 0; i < kLatticeSide; ++i) {
                for (std::size_t j = 0; j < kLatticeSide; ++j) {
                    if (monitor != nullptr && !monitor->going()) return false;
                    // Runs from -1 at index 0 through 0 at index 10 to 1 at index 20, so the
                    // centre is itself a lattice point.
                    const double y = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(kLatticeSide - 1);
                    const double x = -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(kLatticeSide - 1);
                    trial[1] = {centre.latitude + y * half_lat, centre.longitude + x * half_lon};
                    if (!(std::fabs(trial[1].latitude) < 90.0)) continue;
                    // Skips turning points practically on the start or the end, which would leave
                    // one leg with almost no length.
                    const double apart = settings_.edge_nm * 1e-3;
                    if (distance_nm(a, trial[1]) < apart || distance_nm(trial[1], b) < apart) continue;
                    ++edges;
                    const double t = sail_path(trial, 0, query_.departure, arrival, vessels, scratch);
                    if (t < arrival) {
                        arrival = t;
                        best_point = trial[1];
                        path = trial;
                    }
                }
            }
            centre = best_point;
            half_lat = half_lat * kLatticeZoom;
            half_lon = half_lon * kLatticeZoom;
        }
        // The bound may have come from the great circle. Callers take a finite arrival to mean
        // that `path` holds a route, so it is reset where none was found.
        if (path.empty()) arrival = kInfinity;
        return true;
    }

    std::uint64_t cell_key(const RoutePoint& p) const noexcept {
        // Measured from the start and folded to -180 ... 180, so a place has the same key whether
        // its longitude is written as 190 or as -170.
        double east = std::fmod(p.longitude - query_.start.longitude, 360.0);
        if (east >= 180.0) east -= 360.0;
        if (east < -180.0) east += 360.0;
        const double row = std::floor(p.latitude / settings_.cell_degrees);
        const double column = std::floor(east * settings_.cell_east_scale / settings_.cell_degrees);
        // The offset of 2^31 makes negative indices positive before they are packed, the row in
        // the upper 32 bits and the column in the lower. Row -1 becomes 0x7fffffff and cannot run
        // into the column's bits.
        const auto r = static_cast<std::int64_t>(row) + (std::int64_t{1} << 31);
        const auto c = static_cast<std::int64_t>(column) + (std::int64_t{1} << 31);
        return (static_cast<std::uint64_t>(r) << 32) | (static_cast<std::uint64_t>(c) & 0xffffffffU);
    }

    // The arrival estimated by covering the rest of the way on a great circle at calm-water speed.
    // A helpful current or wind can beat it, so it serves to rank states and never to rule one out
    // against the best route; expand uses fastest_kn for that.
    double potential(const RoutePoint& p, double t) const noexcept {
        const double speed = query_.vessel.speed_kts > 0.0 ? query_.vessel.speed_kts : 1.0;
        return t + distance_nm(p, query_.end) / speed * kSecondsPerHour;
    }

private:
    // Most a vessel can make over ground, for the pruning: without a
    // current's bound, no pruning by it.
    double fastest_kn(const model::VesselCache& vessels, bool valid) const noexcept {
        // Infinity turns the pruning by distance off. The small margin keeps rounding from making
        // the bound lower than a speed that is really reached.
        if (query_.forecast.has_current || !valid) return kInfinity;
        return query_.vessel.speed_kts + most_model_gain(vessels) + 1e-6;
    }

    // The speed over ground of an edge's first sample, at the node: -inf
    // where it stops there.
    double first_speed(Sailing& sailing, const model::VesselCache& vessels, const State& parent,
                       const RoutePoint& to) const noexcept {
        // Takes a single sample rather than sailing the edge: fan only needs to know which side of
        // a sector limit is faster at this node.
        const Leg leg(vector_of(parent.at), vector_of(to));
        const Position at = leg.at(0.0);
        SampleRow row = blank_row(parent.t, at, false);
        Status status = Status::arrived;
        if (sailing.sample(parent.t, at, vessels, false, row, status)) return -kInfinity;
        return row.speed_over_ground;
    }

    // The candidate points of a state's edges: the uniform fan from the
    // bearing to the end, then for each sector limit of the wind and the
    // waves, to either side of where they come from, the faster of the
    // headings just short of and just past it (the slower one's polar point
    // lies inside the hull), where it leads no more than a right angle and
    // a bit away from the end.
    std::size_t fan(Sailing& sailing, const model::VesselCache& vessels, const State& parent,
                    std::array<RoutePoint, kMostHeadings>& points) const noexcept {
        std::size_t count = 0;
        const double towards_end = bearing_to(parent.at, query_.end);
        // The start is recognised by its missing parent. Heading 0 of the fan points at the end,
        // so the direct course is included at any fan size.
        const std::size_t fan = parent.parent < 0 ? std::max(kStartFan, settings_.fan) : settings_.fan;
        for (std::size_t k = 0; k < fan; ++k) {
            const double heading = towards_end + 360.0 * static_cast<double>(k) / static_cast<double>(fan);
            points[count++] = destination(parent.at, heading, settings_.edge_nm);
        }
        // Lets a chain hold its great circle instead of bending to the nearest fan heading. The
        // start has no course yet, marked by NaN.
        if (!std::isnan(parent.course)) points[count++] = destination(parent.at, parent.course, settings_.edge_nm);
        double wind_from = 0.0;
        double waves_from = 0.0;
        const Position here{parent.at.latitude, parent.at.longitude, 0.0, 1.0};
        // Without directions for the wind and waves there are no sector limits to aim at; the
        // points gathered so far still stand.
        if (!sailing.directions_from(parent.t, here, wind_from, waves_from)) return count;
        const auto around = [&](double from, double limit) {
            for (const double side : {-1.0, 1.0}) {
                const double heading = from + side * limit;
                // The angle between heading and end, folded to 0 ... 180. A heading of 380 against
                // a bearing of 10 differs by 370, which is 10; a difference of 200 is 160.
                double off = std::fmod(std::fabs(heading - towards_end), 360.0);
                if (off > 180.0) off = 360.0 - off;
                if (off > kWidestCorner) continue;
                const auto at = [&](double sign, double past) {
                    return destination(parent.at, from + side * (limit + sign * past), settings_.edge_nm);
                };
                const RoutePoint short_of = at(-1.0, kPastLimit[0]);
                const RoutePoint past = at(1.0, kPastLimit[0]);
                // With the wind from 0 and a limit of 30, the starboard pair is 29.999 and 30.001.
                // If the second is faster, 30.001 and then 30.3 are added. Where both sides are
                // equal, or both stop at once, the comparison is false and the far side is taken.
                const double sign = first_speed(sailing, vessels, parent, short_of) >
                                            first_speed(sailing, vessels, parent, past)
                                        ? -1.0
                                        : 1.0;
                points[count++] = sign < 0.0 ? short_of : past;
                for (std::size_t k = 1; k < kPastLimit.size(); ++k) points[count++] = at(sign, kPastLimit[k]);
            }
        };
        for (const double limit : model::kWindSectorLimits) around(wind_from, limit);
        for (const double limit : model::kWaveSectorLimits) around(waves_from, limit);
        return count;
    }

    const RouteQuery& query_;
    Settings settings_;
    Voyage voyage_;
    double end_length_;
};

// Runs a layer's expansions on this thread.
class HereRunner final : public LayerRunner {
public:
    explicit HereRunner(model::VesselCache& vessels) noexcept : vessels_(vessels) {}
    bool run(std::size_t count, LayerTask& task) noexcept override {
        // Expands the states one after another with the caller's own cache. It has no way to be
        // interrupted, so it reports success.
        for (std::size_t i = 0; i < count; ++i) task.run(i, vessels_);
        return true;
    }

private:
    model::VesselCache& vessels_;
};

// One layer's work split by state, so a runner may take the indices in any order. Each index
// writes only its own Expansion and its own slice of kMostHeadings children, and both vectors must
// have been sized for the layer beforehand. `best_` is fixed for the layer, which keeps the result
// independent of the order.
class LayerExpansion final : public LayerTask {
public:
    LayerExpansion(const Search& search, const std::vector<State>& states, const std::vector<std::size_t>& layer,
                   double best, std::vector<Child>& children, std::vector<Expansion>& expansions) noexcept
        : search_(search), states_(states), layer_(layer), best_(best), children_(children),
          expansions_(expansions) {}

    void run(std::size_t index, model::VesselCache& vessels) noexcept override {
        // The floating-point environment belongs to a thread, so the rounding set by find_route
        // does not reach a runner's other threads and is set again here.
        const NearestRounding rounding;
        expansions_[index] = Expansion{};
        search_.expand(states_[layer_[index]], best_, vessels, children_.data() + index * kMostHeadings,
                       expansions_[index]);
    }

private:
    const Search& search_;
    const std::vector<State>& states_;
    const std::vector<std::size_t>& layer_;
    double best_;
    std::vector<Child>& children_;
    std::vector<Expansion>& expansions_;
};

// Carried through all resolutions: the arrival and waypoints are the best so far, the counters add
// up, and refusals and headway, once set, stay set. The final status is read from it when no route
// was found.
struct Outcome {
    double arrival = kInfinity;
    std::vector<RoutePoint> waypoints;
    Refusals refusals;
    bool start_headway = false;
    std::int64_t nodes = 0;
    std::int64_t edges = 0;
    std::vector<Front> fronts;
};

// Follows the parents back to the start, whose parent is -1, then reverses. The end is added
// separately because it is never stored as a state.
std::vector<RoutePoint> path_to(const std::vector<State>& states, std::int64_t last, const RoutePoint& end) {
    std::vector<RoutePoint> path;
    for (std::int64_t i = last; i >= 0; i = states[static_cast<std::size_t>(i)].parent) {
        path.push_back(states[static_cast<std::size_t>(i)].at);
    }
    std::reverse(path.begin(), path.end());
    path.push_back(end);
    return path;
}

Front front_of(const RouteQuery& query, const std::vector<State>& states, const std::vector<std::size_t>& layer,
               double time) {
    std::vector<std::pair<double, std::size_t>> order;
    order.reserve(layer.size());
    for (const std::size_t i : layer) {
        // Orders the points clockwise around the start, with equal bearings settled by index. The
        // start has no bearing from itself; its minus infinity is unchanged by the added turn and
        // sorts first.
        const double b = states[i].parent < 0 ? -kInfinity : bearing_to(query.start, states[i].at);
        order.emplace_back(b < 0.0 ? b + 360.0 : b, i);
    }
    std::sort(order.begin(), order.end());
    Front front{time, {}};
    front.points.reserve(order.size());
    for (const auto& [b, i] : order) front.points.push_back(states[i].at);
    return front;
}

// The search at one resolution.
SearchEnd run_search(const RouteQuery& query, std::size_t resolution, bool record_fronts, LayerRunner& runner,
                     model::VesselCache& vessels, SearchMonitor* monitor, Outcome& outcome) {
    // States wait in buckets by time of arrival. Each round takes the earliest bucket, drops
    // superseded states, trims the rest, expands them through the runner and merges the children
    // on this thread. The best chain that reaches the end is then rebuilt and refined.
    const Search search(query, resolution);
    const Settings& settings = search.settings();
    std::vector<State> states;
    std::unordered_map<std::uint64_t, std::size_t> cell_best;
    std::map<std::size_t, std::vector<std::size_t>> buckets;
    states.push_back(State{query.start, query.departure, search.potential(query.start, query.departure), -1,
                           search.cell_key(query.start), kNaN});
    buckets[0].push_back(0);
    cell_best[states[0].cell] = 0;

    // The search's own best, bounded at first by the best known a little
    // later: a chain that the refinement below may yet bring ahead of it
    // is kept.
    double best = std::isfinite(outcome.arrival)
                      ? outcome.arrival + kKnownSlack * (outcome.arrival - query.departure)
                      : kInfinity;
    // Stays -1 until a chain of this search reaches the end earlier than `best`, so the padded
    // bound taken from an older route is never mistaken for a result. For a passage of 100 hours
    // the padding is 0.2 hours.
    std::int64_t best_state = -1;
    std::vector<Child> children;
    std::vector<Expansion> expansions;
    std::size_t layers_run = 0;
    while (!buckets.empty()) {
        if (layers_run >= settings.layers) {
            outcome.refusals.past_forecast = true;
            break;
        }
        const auto first = buckets.begin();
        const std::size_t layer_number = first->first;
        std::vector<std::size_t> layer;
        for (const std::size_t i : first->second) {
            // A state replaced in its cell after it was queued is skipped here rather than removed
            // from its bucket. The start is always expanded.
            if (i == 0 || cell_best.find(states[i].cell)->second == i) layer.push_back(i);
        }
        buckets.erase(first);
        if (layer_number >= settings.layers) {
            outcome.refusals.past_forecast = true;
            break;
        }
        if (layer.size() > settings.states_per_layer) {
            // Keeps the states with the lowest potential, ties going to the earlier index. Sorting
            // by index afterwards restores the order of creation, in which the results are merged.
            std::stable_sort(layer.begin(), layer.end(),
                             [&](std::size_t a, std::size_t b) { return states[a].potential < states[b].potential; });
            layer.resize(settings.states_per_layer);
            std::sort(layer.begin(), layer.end());
        }
        if (record_fronts && query.isochrones && !layer.empty()) {
            outcome.fronts.push_back(front_of(query, states, layer,
                                              query.departure + static_cast<double>(layer_number) * settings.layer_seconds));
        }
        // Old children are not cleared, so only the first `children` entries of each slice belong
        // to this layer.
        children.resize(layer.size() * kMostHeadings);
        expansions.assign(layer.size(), Expansion{});
        LayerExpansion task(search, states, layer, best, children, expansions);
        if (!runner.run(layer.size(), task)) return SearchEnd::stopped;
        ++layers_run;
        // Merging in layer order on one thread makes the outcome the same however the runner
        // divided the work: at equal arrivals the first state wins.
        for (std::size_t k = 0; k < layer.size(); ++k) {
            const Expansion& e = expansions[k];
            if (e.out_of_memory) return SearchEnd::out_of_memory;
            const std::size_t parent = layer[k];
            outcome.edges += e.edges;
            outcome.refusals.past_forecast = outcome.refusals.past_forecast || e.refusals.past_forecast;
            outcome.refusals.limits = outcome.refusals.limits || e.refusals.limits;
            if (parent == 0) outcome.start_headway = outcome.start_headway || e.refusals.headway;
            if (e.end_arrival < best) {
                best = e.end_arrival;
                best_state = static_cast<std::int64_t>(parent);
            }
            for (std::size_t c = 0; c < e.children; ++c) {
                // A full store only ends the adding of children; later expansions are still read
                // for their arrivals at the end. The search is then incomplete, which is reported
                // in the same way as running out of forecast.
                if (states.size() >= kMostStates) {
                    outcome.refusals.past_forecast = true;
                    break;
                }
                const Child& child = children[k * kMostHeadings + c];
                // Checked again because `best` may have dropped during this merge, after the
                // children were made.
                if (!(child.t < best)) continue;
                const double potential = search.potential(child.at, child.t);
                const std::uint64_t key = search.cell_key(child.at);
                const auto found = cell_best.find(key);
                // The cell's holder may come from any earlier layer, and a newcomer needs a
                // strictly lower potential to replace it. The old state stays in `states`, as it
                // may already be the parent of others.
                if (found != cell_best.end() && !(potential < states[found->second].potential)) continue;
                const std::size_t index = states.size();
                states.push_back(
                    State{child.at, child.t, potential, static_cast<std::int64_t>(parent), key, child.course});
                cell_best[key] = index;
                // With layers of 30000 s, a child that arrives 75000 s after departure falls in
                // slot 2. If its parent was expanded in layer 2 it goes to bucket 3 instead, so no
                // state joins a layer already taken and the loop always moves forward.
                const double since = (child.t - query.departure) / settings.layer_seconds;
                const double slot = std::floor(since);
                std::size_t bucket = slot < static_cast<double>(kMostLayers) && slot > 0.0
                                         ? static_cast<std::size_t>(slot)
                                         : (slot > 0.0 ? kMostLayers : 0);
                bucket = std::max(bucket, layer_number + 1);
                buckets[bucket].push_back(index);
            }
        }
        if (monitor != nullptr && !monitor->layer_done()) return SearchEnd::stopped;
    }
    // Reports the layers that were not needed, so a completed search makes exactly settings.layers
    // calls and progress measured against route_layer_bound comes out whole.
    for (; layers_run < settings.layers; ++layers_run) {
        if (monitor != nullptr && !monitor->layer_done()) return SearchEnd::stopped;
    }
    outcome.nodes += static_cast<std::int64_t>(states.size());
    if (best_state >= 0) {
        std::vector<RoutePoint> path = path_to(states, best_state, query.end);
        double arrival = best;
        // Straightening comes first, as it drops nodes that polishing would otherwise have to move
        // one by one.
        if (!search.straighten(path, arrival, vessels, monitor, outcome.edges) ||
            !search.polish(path, arrival, vessels, monitor, outcome.edges)) {
            return SearchEnd::stopped;
        }
        // The padded bound lets in chains that end later than the known route, so a refined route
        // replaces it only if it is really earlier.
        if (arrival < outcome.arrival) {
            outcome.arrival = arrival;
            outcome.waypoints = std::move(path);
        }
    }
    return SearchEnd::done;
}

// Only the answer is wanted; the span that the lookups fill in is discarded.
bool inside_group(const Group& group, const RoutePoint& p) noexcept {
    Span span{};
    return latitude_span(group.latitude, p.latitude, span) && longitude_span(group.longitude, p.longitude, span);
}

// The status of the start's own sample, a voyage's, where it stops there.
bool start_status(const RouteQuery& query, model::VesselCache& vessels, RouteStatus& status) noexcept {
    const Voyage voyage{Route{}, query.departure, query.vessel, query.step_seconds};
    const bool valid = vessels.select_for_run(query.vessel);
    Sailing sailing(query.forecast, voyage, valid);
    const Leg leg(vector_of(query.start), vector_of(query.end));
    const Position at = leg.at(0.0);
    SampleRow row = blank_row(query.departure, at, false);
    Status stopped = Status::arrived;
    if (!sailing.sample(query.departure, at, vessels, false, row, stopped)) return false;
    // A lack of headway towards the end settles nothing, as another heading may still make way;
    // the search finds that out. Other stops at the first sample end the query.
    if (stopped == Status::no_headway) return false;
    // Relies on RouteStatus using the same numbers as the voyage's Status for these stops.
    status = static_cast<RouteStatus>(static_cast<std::int8_t>(stopped));
    return true;
}

}  // namespace

// Answers for one segment and one grid by the same walk as the search. Points that fix no great
// circle give false. If memory runs out the answer is true, so a segment that could not be
// examined is not passed as open water.
bool segment_on_land(const LandGrid& grid, const RoutePoint& a, const RoutePoint& b, const RoutePoint& exempt_a,
                     const RoutePoint& exempt_b) noexcept {
    const NearestRounding rounding;
    Arc arc{};
    if (!make_arc(a, b, arc)) return false;
    try {
        std::vector<double> scratch;
        return LandWalk(grid, exempt_a, exempt_b).crosses_land(arc, scratch);
    } catch (const std::bad_alloc&) {
        return true;
    }
}

// The sum of the layers over resolutions 1 ... query.resolution, which is the number of layer_done
// calls a full run makes.
std::size_t route_layer_bound(const RouteQuery& query) noexcept {
    const NearestRounding rounding;
    std::size_t total = 0;
    for (std::size_t r = 1; r <= query.resolution; ++r) total += settings_for(query, r).layers;
    return total;
}

// Checks the cases that need no search, seeds the outcome with the best two-leg route, then
// searches from coarse to fine. A null `runner` means this thread, and a null `monitor` means no
// progress reports and no stop.
SearchEnd find_route(const RouteQuery& query, model::VesselCache& vessels, LayerRunner* runner,
                     SearchMonitor* monitor, RouteResult& result) noexcept {
    const NearestRounding rounding;
    try {
        // Sets up what every early return hands back: no arrival, and the start and the end as
        // waypoints.
        result = RouteResult{};
        result.arrival = kNaN;
        result.waypoints = {query.start, query.end};
        const Leg direct(vector_of(query.start), vector_of(query.end));
        if (direct.length_nm() == 0.0) {
            result.arrival = query.departure;
            return SearchEnd::done;
        }
        RouteStatus status = RouteStatus::found;
        if (start_status(query, vessels, status)) {
            result.status = status;
            return SearchEnd::done;
        }
        const Forecast& f = query.forecast;
        // The end must lie within every group in use, since the last edge is sampled right up to
        // it.
        if (!inside_group(f.wind, query.end) || !inside_group(f.waves, query.end) ||
            (f.has_current && !inside_group(f.current, query.end))) {
            result.status = RouteStatus::end_outside;
            return SearchEnd::done;
        }
        HereRunner here(vessels);
        LayerRunner& layers = runner != nullptr ? *runner : here;
        // Each resolution's search starts from the best route the coarser
        // ones found, which it keeps unless it finds an earlier arrival.
        Outcome outcome;
        {
            // The lattice takes only the edge length from these settings, as the scale for the
            // shortest leg and for the polishing steps.
            const Search coarsest(query, 1);
            std::vector<RoutePoint> path;
            double arrival = kInfinity;
            if (!coarsest.best_two_legs(path, arrival, vessels, monitor, outcome.edges)) return SearchEnd::stopped;
            if (std::isfinite(arrival)) {
                if (!coarsest.polish(path, arrival, vessels, monitor, outcome.edges)) return SearchEnd::stopped;
                outcome.arrival = arrival;
                outcome.waypoints = std::move(path);
            }
        }
        for (std::size_t r = 1; r <= query.resolution; ++r) {
            // Only the finest search records fronts, so those of different resolutions are not
            // mixed.
            const SearchEnd end = run_search(query, r, r == query.resolution, layers, vessels, monitor, outcome);
            if (end != SearchEnd::done) return end;
        }
        result.nodes = outcome.nodes;
        result.edges = outcome.edges;
        result.fronts = std::move(outcome.fronts);
        if (std::isfinite(outcome.arrival)) {
            result.arrival = outcome.arrival;
            result.waypoints = std::move(outcome.waypoints);
            return SearchEnd::done;
        }
        // Without a route, the reasons are ranked. No headway from the start comes first, since
        // nothing could be tried beyond it; then the forecast's end, which also stands for a
        // search cut short by its caps; then the limits. Land is what remains when none of these
        // was seen.
        if (!outcome.start_headway) {
            result.status = RouteStatus::no_headway;
        } else if (outcome.refusals.past_forecast) {
            result.status = RouteStatus::outlasts_forecast;
        } else if (outcome.refusals.limits) {
            result.status = RouteStatus::limits_closed;
        } else {
            result.status = RouteStatus::land_closed;
        }
        return SearchEnd::done;
    } catch (const std::bad_alloc&) {
        return SearchEnd::out_of_memory;
    }
}

}  // namespace hullvex::voyage
