#include "params/cape.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "params/thermo.hpp"

namespace sounding::params {

namespace {

constexpr double NaN = kMissing;

// The span of finite pressures: samples outside it are never interpolated.
struct PresRange {
    double lo = NaN, hi = NaN;
    explicit PresRange(const std::vector<double>& pres) {
        for (double p : pres) {
            if (std::isnan(p)) continue;
            lo = std::isnan(lo) ? p : std::min(lo, p);
            hi = std::isnan(hi) ? p : std::max(hi, p);
        }
    }
    bool contains(double p) const { return p >= lo && p <= hi; }
};

double interp(const CapeProfile& prof, const std::vector<double>& field, double p) {
    const auto& pres = prof.pres;
    for (std::size_t i = 0; i + 1 < pres.size(); ++i) {
        const double p1 = pres[i], p2 = pres[i + 1];
        if (std::isnan(p1) || std::isnan(p2) || !(p1 >= p && p >= p2)) continue;
        if (std::isnan(field[i]) || std::isnan(field[i + 1])) return NaN;
        const double l1 = std::log(p1), l2 = std::log(p2);
        if (l1 == l2) return field[i];  // duplicated level
        return field[i + 1] + (std::log(p) - l2) / (l1 - l2) * (field[i] - field[i + 1]);
    }
    return NaN;
}

// The same interpolation for a run of falling sample pressures (the 1-hPa loops): on a
// profile sorted surface first the first bracketing pair never lies below the previous
// one, so the scan resumes there, and the fields read at one pressure share its logs.
class Sampler {
public:
    explicit Sampler(const CapeProfile& prof) : prof_(prof) {
        const auto& pres = prof.pres;
        for (std::size_t i = 0; i + 1 < pres.size(); ++i)
            if (!(pres[i] >= pres[i + 1]) && !std::isnan(pres[i + 1])) sorted_ = false;
    }

    // Finds the first pair bracketing p; false when there is none.
    bool locate(double p) {
        const auto& pres = prof_.pres;
        found_ = false;
        for (std::size_t i = sorted_ ? cursor_ : 0; i + 1 < pres.size(); ++i) {
            const double p1 = pres[i], p2 = pres[i + 1];
            if (std::isnan(p1) || std::isnan(p2) || !(p1 >= p && p >= p2)) continue;
            found_ = true;
            i_ = i;
            if (sorted_) cursor_ = i;
            l1_ = std::log(p1);
            l2_ = std::log(p2);
            lp_ = std::log(p);
            return true;
        }
        return false;
    }

    // The field at the located pressure, as `interp` gives it.
    double value(const std::vector<double>& field) const {
        if (!found_ || std::isnan(field[i_]) || std::isnan(field[i_ + 1])) return NaN;
        if (l1_ == l2_) return field[i_];
        return field[i_ + 1] + (lp_ - l2_) / (l1_ - l2_) * (field[i_] - field[i_ + 1]);
    }

private:
    const CapeProfile& prof_;
    bool sorted_ = true;
    bool found_ = false;
    std::size_t cursor_ = 0, i_ = 0;
    double l1_ = NaN, l2_ = NaN, lp_ = NaN;
};

// Calls body(p, sampler) at p = pbot, pbot - 1, ... down to ptop, for the samples inside
// the profile's pressure range, with the sampler located at p.
template <class Body>
void sample_down(const CapeProfile& prof, const PresRange& range, double pbot, double ptop, Body body) {
    Sampler sampler(prof);
    for (int i = 0;; ++i) {
        const double p = pbot - i;
        if (!(p >= ptop)) break;
        if (!range.contains(p)) continue;
        sampler.locate(p);
        body(p, sampler);
    }
}

// Energy (J/kg) of a layer from parcel/environment virtual temperatures at its two ends.
double layer_energy(double tv1, double te1, double h1, double tv2, double te2, double h2) {
    return kGravity * ((tv1 - te1) / (te1 + 273.15) + (tv2 - te2) / (te2 + 273.15)) / 2.0 * (h2 - h1);
}

// Equivalent potential temperature (°C) of air lifted to its LCL, then to 100 hPa.
double thetae_lifted(double p, double t, double td) {
    const double t_lcl = lcltemp(t, td);
    const double p_lcl = thalvl(theta(p, t), t_lcl);
    const double t100 = wetlift(p_lcl, t_lcl, 100.0);
    return (t100 + 273.15) * 1.9306976145679327 - 273.15;
}

// Pressure at height z (m above mean sea level), ln p linear in height
// between the first pair of levels that rises through z.
double pres_at_msl_height(const CapeProfile& prof, double z) {
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double h1 = prof.hght[i], h2 = prof.hght[i + 1];
        if (!(h1 <= z && z <= h2)) continue;
        if (h1 == h2 || z == h1) return prof.pres[i];
        if (z == h2) return prof.pres[i + 1];
        return std::exp(std::log(prof.pres[i]) + (z - h1) / (h2 - h1) * (std::log(prof.pres[i + 1]) - std::log(prof.pres[i])));
    }
    return NaN;
}

// Both parcel routines share one lift; `full` adds the traces, levels and
// indices of `parcelx`, and its absence the guards of the light `cape`.
ParcelResult lift(const CapeProfile& prof, const LiftedParcel& parcel, std::optional<double> pbot_in,
                  std::optional<double> ptop_in, bool full) {
    ParcelResult r;
    const std::size_t n = prof.size();
    if (n < 2) return r;
    r.pres = parcel.pres;
    r.tmpc = parcel.tmpc;
    r.dwpc = parcel.dwpc;

    const PresRange range(prof.pres);
    const double psfc = prof.pres[prof.sfc_idx];
    const double hsfc = prof.hght[prof.sfc_idx];
    const double pbot = pbot_in.value_or(psfc);
    const double ptop = ptop_in.value_or(prof.pres[prof.top_idx]);
    double pe1 = std::min(parcel.pres, pbot);
    const double w_start = mixratio(parcel.pres, parcel.dwpc);
    if (full) {
        r.trace_pres.push_back(pe1);
        r.trace_vtemp.push_back(virtemp_w(parcel.tmpc, w_start * 0.001));
    } else if (!range.contains(pe1) || !range.contains(ptop) || std::isnan(interp(prof, prof.vtemp, pe1)) ||
               std::isnan(interp(prof, prof.vtemp, ptop))) {
        return r;
    }

    const double t_lcl = lcltemp(parcel.tmpc, parcel.dwpc);
    const double p_lcl = thalvl(theta(parcel.pres, parcel.tmpc), t_lcl);
    if (!std::isfinite(p_lcl)) return r;
    if (full) {
        r.lcl_pres = std::min(p_lcl, psfc);
        r.lcl_hght = range.contains(p_lcl) ? interp(prof, prof.hght, p_lcl) - hsfc : NaN;
        r.trace_pres.push_back(p_lcl);
        r.trace_vtemp.push_back(satvirt(p_lcl, t_lcl));
    }

    // Inhibition below the LCL, in virtual potential temperature.
    double N = 0.0;
    if (pe1 >= p_lcl - 1.0) {
        const double th_parcel = theta(p_lcl, t_lcl);
        double h_prev = NaN, tdef_prev = NaN;
        Sampler below(prof);
        for (int i = 0;; ++i) {
            const double p = pe1 - i;
            if (!(p >= p_lcl - 1.0)) break;
            double h = NaN, tdef = NaN;
            if (range.contains(p)) {
                below.locate(p);
                const double te = below.value(prof.tmpc);
                const double tde = below.value(prof.dwpc);
                const double env = virtemp_w(theta(p, te), mixratio(p, tde) * 0.001);
                const double par = virtemp_w(th_parcel, mixratio(p, temp_at_mixrat(w_start, p)) * 0.001);
                tdef = (par - env) / (env + 273.15);
                h = below.value(prof.hght);
            }
            if (std::isfinite(h) && std::isfinite(tdef) && std::isfinite(h_prev) && std::isfinite(tdef_prev)) {
                const double e = kGravity * (tdef_prev + tdef) / 2.0 * (h - h_prev);
                if (e < 0.0) N += e;
            }
            h_prev = h;
            tdef_prev = tdef;
        }
    }

    if (full) {
        const double levels[4] = {0.0, -10.0, -20.0, -30.0};
        double* p_lvl[4] = {&r.p_0c, &r.p_m10c, &r.p_m20c, &r.p_m30c};
        double* h_lvl[4] = {&r.hght_0c, &r.hght_m10c, &r.hght_m20c, &r.hght_m30c};
        for (int k = 0; k < 4; ++k) {
            *p_lvl[k] = temp_lvl(prof, levels[k]);
            *h_lvl[k] = range.contains(*p_lvl[k]) ? interp(prof, prof.hght, *p_lvl[k]) : NaN;
        }
    }

    const double pbot2 = std::min(p_lcl, pe1);
    if (ptop > pbot2) return r;  // the LCL lies above the layer
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i)
        if (prof.pres[i] < pbot2) {
            first = i;
            break;
        }
    if (first == n) return r;
    std::size_t last_full = prof.top_idx;
    for (std::size_t i = n; i-- > 0;)
        if (prof.pres[i] > ptop) {
            last_full = i;
            break;
        }

    pe1 = pbot2;
    double h1 = interp(prof, prof.hght, pe1);
    double te1 = interp(prof, prof.vtemp, pe1);
    double tp1 = (full || std::abs(pbot2 - p_lcl) > 0.01) ? wetlift(p_lcl, t_lcl, pbot2) : t_lcl;
    double P = 0.0, E = 0.0, Lprev = 0.0;
    double li_run = -9999.0, li_run_p = NaN, cap_run = -9999.0, cap_run_p = NaN;

    // Energy from the LFC to an environmental temperature level (the freezing and mixed-phase levels).
    const auto level_energy = [&](double& total, bool stands, double pe2, double tp2, double L, double h_end) {
        const double pe3 = pe1;
        const double h3 = interp(prof, prof.hght, pe3);
        const double te3 = interp(prof, prof.vtemp, pe3);
        const double tp3 = wetlift(pe2, tp2, pe3);
        total = L > 0.0 ? P - L : P;
        if (!stands) {
            total = 0.0;
            return;
        }
        if (std::isnan(pe2)) return;
        const double tp_top = wetlift(pe3, tp3, pe2);
        const double te_top = interp(prof, prof.vtemp, pe2);
        const double e = layer_energy(satvirt(pe3, tp3), te3, h3, satvirt(pe2, tp_top), te_top, h_end);
        if (e > 0.0) total += e;
    };
    // Energy below a height above ground, with the partial layer up to it.
    const auto height_energy = [&](double& total, double agl, double h2, double pe2, double tp2, double L) {
        if (r.lcl_hght >= agl) {
            if (std::isnan(total)) total = 0.0;
            return;
        }
        if (!std::isnan(total) || !(h1 - hsfc <= agl && h2 - hsfc >= agl)) return;
        total = L > 0.0 ? P - L : P;
        const double z = hsfc + agl;
        const double pz = pres_at_msl_height(prof, z);
        if (!range.contains(pz)) return;
        const double tp_bot = wetlift(pe2, tp2, pe1);
        const double tp_top = wetlift(pe1, tp_bot, pz);
        const double e = layer_energy(satvirt(pe1, tp_bot), interp(prof, prof.vtemp, pe1), h1, satvirt(pz, tp_top),
                                      interp(prof, prof.vtemp, pz), z);
        if (e > 0.0) total += e;
    };

    for (std::size_t i = first; i < n; ++i) {
        if (std::isnan(prof.tmpc[i]) || std::isnan(prof.pres[i])) continue;
        const double pe2 = prof.pres[i], h2 = prof.hght[i], te2 = prof.vtemp[i];
        const double tp2 = wetlift(pe1, tp1, pe2);
        const double tv2 = satvirt(pe2, tp2);
        if (full) {
            r.trace_pres.push_back(pe2);
            r.trace_vtemp.push_back(tv2);
        }
        const double L = layer_energy(satvirt(pe1, tp1), te1, h1, tv2, te2, h2);
        if (L > 0.0)
            P += L;
        else if (pe2 > 500.0)
            N += L;

        if (full) {
            const double li = tv2 - te2;
            if (li > li_run) {
                li_run = li;
                li_run_p = pe2;
            }
            const double cp = te2 - li;
            if (cp > cap_run) {
                cap_run = cp;
                cap_run_p = pe2;
            }
        }

        // Top of the layer: every full layer counts once (this one included),
        // then the partial layer from here up to ptop.
        if (i >= last_full && std::isnan(r.cape)) {
            r.cape = P;
            r.cin = N;
            const double h3 = interp(prof, prof.hght, ptop);
            const double te3 = interp(prof, prof.vtemp, ptop);
            const double tp3 = wetlift(pe2, tp2, ptop);
            const double e = layer_energy(tv2, te2, h2, satvirt(ptop, tp3), te3, h3);
            if (e > 0.0)
                r.cape += e;
            else if (e < 0.0 && ptop > 500.0)
                r.cin += e;
            if (r.cape == 0.0) r.cin = 0.0;
        }

        if (full) {
            if (te2 < 0.0 && std::isnan(r.cape_frz)) level_energy(r.cape_frz, r.p_0c <= pe1, pe2, tp2, L, r.hght_0c);
            if (te2 < -10.0 && std::isnan(r.cape_m10c))
                level_energy(r.cape_m10c, r.p_m10c <= r.lcl_pres, pe2, tp2, L, r.hght_m10c);
            if (te2 < -20.0 && std::isnan(r.cape_m20c))
                level_energy(r.cape_m20c, r.p_m20c <= r.lcl_pres, pe2, tp2, L, r.hght_m20c);
            if (te2 < -30.0 && std::isnan(r.cape_m30c))
                level_energy(r.cape_m30c, r.p_m30c <= r.lcl_pres, pe2, tp2, L, r.hght_m30c);
            height_energy(r.cape_3km, 3000.0, h2, pe2, tp2, L);
            height_energy(r.cape_6km, 6000.0, h2, pe2, tp2, L);

            E += L;

            if (Lprev <= 0.0 && L >= 0.0) {
                const double tp3 = wetlift(pe2, tp2, pe1);
                const double te3 = interp(prof, prof.vtemp, pe1);
                bool found = false;
                if (te3 < satvirt(pe1, tp3)) {
                    r.lfc_pres = pe1;
                    r.lfc_hght = interp(prof, prof.hght, pe1) - hsfc;
                    found = true;
                } else {
                    for (double pt = pe1; pt > 0.0; pt -= 5.0) {
                        const double te = interp(prof, prof.vtemp, pt);
                        if (te < satvirt(pt, wetlift(pe2, tp2, pt))) {
                            r.lfc_pres = pt;
                            r.lfc_hght = interp(prof, prof.hght, pt) - hsfc;
                            li_run = -9999.0;
                            r.cap = std::max(cap_run, 0.0);
                            r.cap_pres = cap_run_p;
                            E = 0.0;
                            found = true;
                            break;
                        }
                    }
                }
                if (found) {
                    r.el_pres = r.el_hght = r.mpl_pres = r.mpl_hght = NaN;
                }
                if (r.lcl_pres <= r.lfc_pres) {
                    r.lfc_pres = r.lcl_pres;
                    r.lfc_hght = r.lcl_hght;
                }
            }

            if (Lprev >= 0.0 && L <= 0.0) {
                for (double pt = pe1; pt > 0.0; pt -= 5.0) {
                    const double te = interp(prof, prof.vtemp, pt);
                    if (satvirt(pt, wetlift(pe2, tp2, pt)) <= te) {
                        r.el_pres = pt;
                        r.el_hght = interp(prof, prof.hght, pt) - hsfc;
                        r.mpl_pres = NaN;
                        r.li_max = -li_run;
                        r.li_max_pres = li_run_p;
                        break;
                    }
                }
            }

            if (E < 0.0 && std::isnan(r.mpl_pres) && !std::isnan(r.el_pres)) {
                double energy = E - L;
                double pp = pe1;
                double tp = wetlift(pe2, tp2, pe1);
                Sampler above(prof);
                above.locate(pp);
                double te_pp = above.value(prof.vtemp), h_pp = above.value(prof.hght);
                while (energy > 0.0 && pp > 0.0) {
                    const double next = pp - 1.0;
                    const double tn = wetlift(pp, tp, next);
                    above.locate(next);
                    const double te_next = above.value(prof.vtemp), h_next = above.value(prof.hght);
                    energy += layer_energy(satvirt(pp, tp), te_pp, h_pp, satvirt(next, tn), te_next, h_next);
                    pp = next;
                    tp = tn;
                    te_pp = te_next;
                    h_pp = h_next;
                }
                r.mpl_pres = pp;
                r.mpl_hght = interp(prof, prof.hght, pp) - hsfc;
            }

            if (pe2 <= 500.0 && std::isnan(r.li_500))
                r.li_500 = interp(prof, prof.vtemp, 500.0) - satvirt(500.0, wetlift(pe2, tp2, 500.0));
            if (pe2 <= 300.0 && std::isnan(r.li_300))
                r.li_300 = interp(prof, prof.vtemp, 300.0) - satvirt(300.0, wetlift(pe2, tp2, 300.0));
        }

        pe1 = pe2;
        h1 = h2;
        te1 = te2;
        tp1 = tp2;
        Lprev = L;
    }

    if (!full) {
        if (std::isnan(r.cape)) {
            r.cape = P;
            r.cin = N;
        }
        return r;
    }
    if (std::isnan(r.cape)) r.cape = P;
    if (std::isnan(r.cin)) r.cin = N;
    if (std::floor(r.cape) == 0.0) {
        // No buoyant energy: no inhibition either, and no free-convection levels, which the
        // level-by-level rules would otherwise place at the LCL of a parcel that never rises.
        r.cin = 0.0;
        r.lfc_pres = r.lfc_hght = r.el_pres = r.el_hght = r.mpl_pres = r.mpl_hght = NaN;
    }

    for (std::size_t k = 0; k < r.trace_pres.size(); ++k) {
        const double p = r.trace_pres[k];
        if (!(p >= 500.0) || !range.contains(p)) continue;
        const double d = r.trace_vtemp[k] - interp(prof, prof.vtemp, p);
        if (std::isfinite(d) && (std::isnan(r.min_buoy) || d < r.min_buoy)) {
            r.min_buoy = d;
            r.min_buoy_pres = p;
        }
    }
    return r;
}

LiftedParcel custom_parcel(double p, double t, double td) {
    return {ParcelDef{ParcelKind::Custom, p, t, td}, p, t, td};
}

}  // namespace

CapeProfile::CapeProfile(std::span<const double> p, std::span<const double> z, std::span<const double> t,
                         std::span<const double> td, std::size_t sfc)
    : pres(p.begin(), p.end()), hght(z.begin(), z.end()), tmpc(t.begin(), t.end()), dwpc(td.begin(), td.end()),
      sfc_idx(sfc) {
    const std::size_t n = pres.size();
    // Callers always pass equal lengths; anything else is a programming error.
    if (hght.size() != n || tmpc.size() != n || dwpc.size() != n || (n > 0 && sfc >= n)) std::abort();
    top_idx = n == 0 ? 0 : n - 1;
    vtemp.assign(n, NaN);
    thetae_c.assign(n, NaN);
    wetbulb_c.assign(n, NaN);
    for (std::size_t i = 0; i < n; ++i) {
        const double pi = pres[i], ti = tmpc[i], tdi = dwpc[i];
        if (std::isnan(ti) || std::isnan(tdi)) continue;
        vtemp[i] = virtemp_w(ti, 0.001 * mixratio(pi, tdi));
        thetae_c[i] = thetae_lifted(pi, ti, tdi);
        const double t_lcl = lcltemp(ti, tdi);
        wetbulb_c[i] = wetlift(thalvl(theta(pi, ti), t_lcl), t_lcl, pi);
    }
}

CapeProfile::CapeProfile(const Profile& profile)
    : CapeProfile(profile.pres, profile.hght, profile.tmpc, profile.dwpc, profile.sfc_idx) {}

double mean_mixratio(const CapeProfile& prof, double pbot, double ptop) {
    if (!(pbot >= ptop) || prof.size() < 2) return NaN;
    double sum = 0.0;
    int count = 0;
    sample_down(prof, PresRange(prof.pres), pbot, ptop, [&](double p, const Sampler& at) {
        const double td = at.value(prof.dwpc);
        if (std::isnan(td)) return;
        sum += mixratio(p, td);
        ++count;
    });
    return count > 0 ? sum / count : NaN;
}

double most_unstable_level(const CapeProfile& prof, double pbot, double ptop) {
    double best = NaN, best_p = pbot;
    sample_down(prof, PresRange(prof.pres), pbot, ptop, [&](double p, const Sampler& at) {
        const double t = at.value(prof.tmpc);
        const double td = at.value(prof.dwpc);
        if (std::isnan(t) || std::isnan(td)) return;
        const double t_lcl = lcltemp(t, td);
        const double value = wetlift(thalvl(theta(p, t), t_lcl), t_lcl, 1000.0);
        if (std::isnan(best) || value > best) {
            best = value;
            best_p = p;
        }
    });
    return best_p;
}

LiftedParcel define_parcel(const CapeProfile& prof, const ParcelDef& def) {
    LiftedParcel out{def, NaN, NaN, NaN};
    if (prof.size() == 0) return out;
    const double psfc = prof.pres[prof.sfc_idx];
    const PresRange range(prof.pres);
    switch (def.kind) {
        case ParcelKind::Surface:
            out.pres = psfc;
            out.tmpc = prof.tmpc[prof.sfc_idx];
            out.dwpc = prof.dwpc[prof.sfc_idx];
            break;
        case ParcelKind::SurfaceMeanMoisture:
            out.pres = psfc;
            out.tmpc = prof.tmpc[prof.sfc_idx];
            out.dwpc = temp_at_mixrat(mean_mixratio(prof, psfc, psfc - def.value), psfc);
            break;
        case ParcelKind::MostUnstable:
            out.pres = most_unstable_level(prof, psfc, psfc - def.value);
            if (prof.size() >= 2 && range.contains(out.pres)) {
                out.tmpc = interp(prof, prof.tmpc, out.pres);
                out.dwpc = interp(prof, prof.dwpc, out.pres);
            }
            break;
        case ParcelKind::MixedLayer: {
            out.pres = psfc;
            double sum = 0.0;
            int count = 0;
            sample_down(prof, range, psfc, psfc - def.value, [&](double p, const Sampler& at) {
                const double t = at.value(prof.tmpc);
                if (std::isnan(t)) return;
                sum += theta(p, t);
                ++count;
            });
            if (count > 0) out.tmpc = (sum / count + 273.15) * std::pow(psfc / 1000.0, kKappa) - 273.15;
            out.dwpc = temp_at_mixrat(mean_mixratio(prof, psfc, psfc - def.value), psfc);
            break;
        }
        case ParcelKind::Custom:
            out.pres = def.value;
            out.tmpc = def.tmpc;
            out.dwpc = def.dwpc;
            break;
    }
    return out;
}

ParcelResult parcelx(const CapeProfile& prof, const LiftedParcel& parcel, std::optional<double> pbot,
                     std::optional<double> ptop) {
    return lift(prof, parcel, pbot, ptop, true);
}

ParcelResult cape(const CapeProfile& prof, const LiftedParcel& parcel, std::optional<double> pbot,
                  std::optional<double> ptop) {
    return lift(prof, parcel, pbot, ptop, false);
}

DcapeResult dcape(const CapeProfile& prof) {
    DcapeResult out;
    const std::size_t n = prof.size();
    if (n < 2) return out;
    const PresRange range(prof.pres);
    const double psfc = prof.pres[prof.sfc_idx];

    // The source is the middle of the 100-hPa layer with the lowest mean theta-e.
    double minimum = 1000.0, source = -999.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double pi = prof.pres[i];
        if (std::isnan(pi) || std::isnan(prof.thetae_c[i]) || !(pi >= psfc - 400.0)) continue;
        double sum = 0.0;
        int count = 0;
        sample_down(prof, range, pi, pi - 100.0, [&](double p, const Sampler& at) {
            const double t = at.value(prof.tmpc);
            const double td = at.value(prof.dwpc);
            if (std::isnan(t) || std::isnan(td)) return;
            sum += thetae_lifted(p, t, td);
            ++count;
        });
        const double mean = count > 0 ? sum / count : NaN;
        // A mean that cannot be formed takes the minimum, and the next candidate then replaces it.
        if (!(mean >= minimum)) {
            minimum = mean;
            source = pi - 50.0;
        }
    }
    if (!(source >= 0.0)) return out;

    std::size_t start = n;
    for (std::size_t i = 0; i < n; ++i)
        if (prof.pres[i] >= source) start = i;
    if (start == n) return out;

    const double t_src = interp(prof, prof.tmpc, source);
    const double td_src = interp(prof, prof.dwpc, source);
    const double t_lcl = lcltemp(t_src, td_src);
    double tp_prev = wetlift(thalvl(theta(source, t_src), t_lcl), t_lcl, source);
    double te_prev = t_src;
    double h_prev = interp(prof, prof.hght, source);
    double p_prev = source;
    out.trace_temp.push_back(tp_prev);
    out.trace_pres.push_back(source);

    for (std::size_t i = start + 1; i-- > prof.sfc_idx;) {
        const double p = prof.pres[i], te = prof.tmpc[i];
        if (std::isnan(p) || std::isnan(te)) continue;
        const double tp = wetlift(p_prev, tp_prev, p);
        if (std::isfinite(te_prev))
            out.dcape += (prof.hght[i] - h_prev) *
                         ((tp_prev - te_prev) / (te_prev + 273.15) + (tp - te) / (te + 273.15)) * kGravity / 2.0;
        out.trace_temp.push_back(tp);
        out.trace_pres.push_back(p);
        tp_prev = tp;
        te_prev = te;
        h_prev = prof.hght[i];
        p_prev = p;
    }
    std::reverse(out.trace_temp.begin(), out.trace_temp.end());
    std::reverse(out.trace_pres.begin(), out.trace_pres.end());
    return out;
}

std::pair<double, double> effective_inflow_layer(const CapeProfile& prof, const ParcelResult* mu_parcel, double ecape,
                                                 double ecinh) {
    const std::pair<double, double> none{NaN, NaN};
    ParcelResult own;
    if (mu_parcel == nullptr) {
        own = cape(prof, define_parcel(prof, ParcelDef{ParcelKind::MostUnstable, 300.0, NaN, NaN}));
        mu_parcel = &own;
    }
    const double mucape = mu_parcel->cape, mucin = mu_parcel->cin;
    if (mucape == 0.0 || std::isnan(mucape) || std::isnan(mucin) || mucin <= ecinh || mucape < ecape) return none;

    const std::size_t n = prof.size();
    const auto usable = [&](std::size_t i) { return !std::isnan(prof.tmpc[i]) && !std::isnan(prof.dwpc[i]); };
    const auto qualifies = [&](std::size_t i) {
        const ParcelResult r = cape(prof, custom_parcel(prof.pres[i], prof.tmpc[i], prof.dwpc[i]));
        return r.cape >= ecape && r.cin > ecinh;
    };
    std::size_t bottom = n;
    for (std::size_t i = prof.sfc_idx; i < prof.top_idx; ++i) {
        if (usable(i) && qualifies(i)) {
            bottom = i;
            break;
        }
    }
    if (bottom == n) return none;
    const double pbot = prof.pres[bottom];
    for (std::size_t j = bottom + 1; j < prof.top_idx; ++j) {
        if (!usable(j) || qualifies(j)) continue;
        std::size_t top = j - 1;
        while (top > bottom && !usable(top)) --top;
        return {pbot, std::min(pbot, prof.pres[top])};
    }
    return {pbot, NaN};
}

double temp_lvl(const CapeProfile& prof, double t) {
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double t1 = prof.tmpc[i], t2 = prof.tmpc[i + 1];
        if (std::isnan(t1) || std::isnan(t2) || !(std::min(t1, t2) <= t && t <= std::max(t1, t2))) continue;
        const double p1 = prof.pres[i], p2 = prof.pres[i + 1];
        if (std::abs(t2 - t1) < 1e-12) return p1;
        return std::exp(std::log(p1) + (t - t1) / (t2 - t1) * (std::log(p2) - std::log(p1)));
    }
    return NaN;
}

}  // namespace sounding::params
